#!/usr/bin/python3
"""Trading with Interactive Brokers through corvex2-headless against the fake TWS, with the back
end's real waits.

Usage: ibkr_end_to_end.py HEADLESS_BINARY FAKE_TWS_BINARY

The program runs with its real connect sequence, stream, commands and order log; only the desktop
shell is replaced by standard input and output. Two paper accounts with their own positions, account
summary, P&L and open orders. Checks: connecting on the configured account (only its positions and
orders shown), switching (the other account's positions, orders and figures, the P&L subscription
moved), placing on the new account, a fill, a confirmed cancel, a cancel TWS never answers (an error
within 10 s, the order still working), the order log (one row per change, under each order's own
account), disconnecting, a TWS that stops answering mid-session (Disconnected within 20 s), and one
that stops answering right after the handshake (the connect fails within 20 s).
"""
import json
import os
import sys
import tempfile
import time

# The helpers next to this script are imported from the source tree, which must stay clean.
sys.dont_write_bytecode = True

from e2e_support import (FAILURES, Headless, ScriptedFake, TestAbort, check, clean_env, finish, order_rows,  # noqa: E402
                         require, wait_until)

FIRST = "DU1234567"
SECOND = "DU7654321"

SCENARIO = {
    "accounts": [FIRST, SECOND],
    "next_valid_id": 100,
    "positions": [{"account": FIRST, "con_id": 265598, "symbol": "AAPL", "position": 100, "avg_cost": 150},
                  {"account": SECOND, "con_id": 272093, "symbol": "MSFT", "position": -50, "avg_cost": 300}],
    "summary": [{"account": FIRST, "tag": "NetLiquidation", "value": "1000"},
                {"account": SECOND, "tag": "NetLiquidation", "value": "2000"},
                {"account": SECOND, "tag": "AvailableFunds", "value": "1500"}],
    "pnl": {FIRST: ["1", "2", "3"], SECOND: ["4", "5", "6"]},
    "open_orders": [{"order_id": 1, "account": FIRST, "symbol": "AAPL", "quantity": 10, "lmt_price": 150},
                    {"order_id": 2, "account": SECOND, "symbol": "MSFT", "quantity": 20, "lmt_price": 300}],
}


def write_config(home, address):
    folder = os.path.join(home, ".config", "corvex2")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "config.toml")
    with open(path, "w") as f:
        f.write('[broker]\nbroker_type = "ibkr"\nbase_url = "https://localhost"\ngateway_address = "%s"\n'
                'client_id = 77\n\n' % address)
        f.write('[account]\nid = "%s"\nallow_live = false\n' % FIRST)
    os.chmod(path, 0o600)


def state_of(app):
    reply, _ = app.command("get_trading_state")
    return reply.get("ok") or {}


def ids(state):
    return [o["orderId"] for o in state["state"]["orders"]]


def symbols(state):
    return [p["symbol"] for p in state["state"]["positions"]]


def order_in(payload, order_id):
    return next((o for o in payload["state"]["orders"] if o["orderId"] == order_id), None)


def connect(app):
    reply, start = app.command("connect_broker", timeout=40)
    require(reply.get("ok", "x") is None, "connect_broker: %r" % reply)
    status = app.event("connection-status", start, timeout=1)
    check(status == {"connected": True, "account": FIRST, "status": "IBKR: Connected"},
          "connection-status after connect: %r" % status)
    return start


def check_first_state(app):
    state = state_of(app)
    check(state.get("account") == FIRST, "the configured account is current: %r" % state.get("account"))
    check(symbols(state) == ["AAPL"], "only the first account's positions: %r" % symbols(state))
    check(ids(state) == ["1"], "only the first account's open orders: %r" % ids(state))
    check((state["state"]["metrics"] or {}).get("netLiquidation") == 1000, "the first account's figures")


def check_switch(app, fake):
    reply, start = app.command("switch_account", {"accountId": SECOND})
    asked = time.monotonic()
    require(reply.get("ok", "x") is None, "switch_account: %r" % reply)
    check(app.events("connection-status", start) == [{"connected": True, "account": SECOND,
                                                      "status": "IBKR: Connected"}], "connection-status after switch")
    state = state_of(app)
    check(state.get("account") == SECOND, "the state names the new account: %r" % state.get("account"))
    check(symbols(state) == ["MSFT"] and state["state"]["positions"][0]["quantity"] == -50,
          "the new account's positions: %r" % state["state"]["positions"])
    check(ids(state) == ["2"], "the new account's open orders: %r" % ids(state))
    figures = app.event("state-update", start, lambda p: (p["state"]["metrics"] or {}).get("netLiquidation") == 2000,
                        timeout=5)
    check(figures is not None and time.monotonic() - asked < 1.0,
          "the new account's figures within 1 s (%.2f s)" % (time.monotonic() - asked))
    pnl = fake.call("wait_received", msg_id=92, count=2, timeout_ms=5000)
    check(pnl["ok"] and pnl["messages"][1][2] == SECOND, "a P&L subscription for the new account: %r" % pnl)
    cancelled = fake.call("received", msg_id=93)["messages"]
    check(len(cancelled) == 1 and cancelled[0][1] == pnl["messages"][0][1],
          "the old account's P&L subscription cancelled: %r" % cancelled)


def place(app, symbol, quantity):
    reply, start = app.command("place_order", {"symbol": symbol, "side": "BUY", "orderType": "LIMIT",
                                               "quantity": quantity, "price": 10.5, "tif": "DAY"})
    text = reply.get("ok")
    require(isinstance(text, str) and text.startswith("Order ") and text.endswith(" submitted"),
            "place_order: %r" % reply)
    order_id = text.split()[1]
    shown = app.event("state-update", start, lambda p: (order_in(p, order_id) or {}).get("status") == "WORKING")
    check(shown is not None, "order %s shown working" % order_id)
    return order_id


def check_orders(app, fake, home):
    placed = place(app, "XOM", 5)
    check(placed == "100", "the first order id TWS gave: %r" % placed)
    wire = fake.call("wait_received", msg_id=3, count=1)["messages"][-1]
    check(wire[1] == placed and wire[3] == "XOM" and wire[23] == SECOND, "the order on the wire: %r" % wire[:24])

    start = app.io.mark()
    check(fake.call("fill", order_id=100, filled=2, price="10.5")["ok"], "a fill of 2 shares")
    filled = app.event("state-update", start, lambda p: (order_in(p, placed) or {}).get("filledQuantity") == 2)
    check(filled is not None, "the fill is shown")

    reply, start = app.command("cancel_order", {"orderChainId": placed})
    check(reply.get("ok") == "Order %s cancelled" % placed, "a confirmed cancel: %r" % reply)
    check(app.event("state-update", start, lambda p: (order_in(p, placed) or {}).get("status") == "CANCELLED")
          is not None, "the cancelled order is shown cancelled")

    # TWS never answers this cancel: the user is told within 10 s that its outcome is unknown, and the order
    # still shows working.
    unanswered = place(app, "KO", 3)
    fake.call("ignore", msg_id=4)
    asked = time.monotonic()
    reply, _ = app.command("cancel_order", {"orderChainId": unanswered}, timeout=20)
    took = time.monotonic() - asked
    fake.call("answer")
    check(reply.get("err") == "Cancel sent to TWS, not confirmed within 10 s: check the orders before sending again",
          "an unconfirmed cancel is of unknown outcome: %r" % reply)
    check(9.5 <= took < 11.5, "the unconfirmed cancel answered after %.1f s" % took)
    print("MEASURED: unanswered cancel reported after %.2f s" % took, flush=True)
    check((order_in(state_of(app), unanswered) or {}).get("status") == "WORKING", "the order still shows working")

    # One row per change, each under the account the order belongs to.
    expected = {("1", FIRST): ["WORKING"], ("2", SECOND): ["WORKING"],
                (placed, SECOND): ["PENDING", "WORKING", "WORKING 2", "PENDINGCANCEL 2", "CANCELLED 2"],
                (unanswered, SECOND): ["PENDING", "WORKING"]}

    def logged():
        out = {}
        for r in order_rows(home):
            filled = " %d" % r["filled_quantity"] if r["filled_quantity"] else ""
            out.setdefault((r["order_id"], r["account_id"]), []).append(r["status"] + filled)
        return out

    rows = wait_until(lambda: logged() == expected and logged(), 10)
    check(rows == expected, "the order log: %r" % logged())


def check_disconnect(app, fake):
    reply, start = app.command("disconnect_broker")
    check(reply.get("ok", "x") is None, "disconnect_broker: %r" % reply)
    check(app.events("connection-status", start) == [{"connected": False, "account": None,
                                                      "status": "Disconnected"}], "Disconnected after disconnect")
    gone = fake.call("wait_open_connections", count=0, timeout_ms=5000)
    check(gone["ok"], "the connection to TWS is closed after disconnect: %r" % gone)
    reply, _ = app.command("cancel_order", {"orderChainId": "100"})
    check(reply.get("err") == "Not connected", "no cancel after disconnect: %r" % reply)


def check_silent_tws(app, fake):
    # Mid-session: TWS keeps its socket open and answers nothing.
    start = connect(app)
    fake.call("silence")
    silent_from = time.monotonic()
    ended = app.event("connection-status", start, lambda p: p["connected"] is False, timeout=25)
    took = time.monotonic() - silent_from
    check(ended == {"connected": False, "account": None, "status": "Disconnected", "lost": True},
          "a silent TWS is reported lost: %r" % ended)
    check(took < 20, "Disconnected %.1f s after TWS fell silent" % took)
    print("MEASURED: silent TWS reported Disconnected after %.2f s" % took, flush=True)
    check(state_of(app).get("connected") is False, "the state says disconnected")

    # At connect: the handshake is answered, the first requests are not.
    asked = time.monotonic()
    reply, start = app.command("connect_broker", timeout=40)
    took = time.monotonic() - asked
    err = reply.get("err") or ""
    check(err.startswith("Connection failed: config error: TWS/Gateway at 127.0.0.1:%d accepted the connection but "
                         "did not answer the request for positions" % fake.port), "the connect error: %r" % reply)
    check(took < 20, "connect_broker failed after %.1f s" % took)
    print("MEASURED: connect to a TWS silent after the handshake failed after %.2f s" % took, flush=True)
    shown = app.events("connection-status", start)
    check(all(p["connected"] is False for p in shown), "a failed connect is never shown connected: %r" % shown)
    check(state_of(app).get("connected") is False, "the state still says disconnected")
    fake.call("answer")


def main():
    headless_binary, fake_binary = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="corvex-e2e-ibkr-")
    fake = ScriptedFake(fake_binary, SCENARIO, "fake-tws")
    app = None
    try:
        write_config(home, fake.info["address"])
        app = Headless([headless_binary, "--memory-credentials"], clean_env(home))
        connect(app)
        check_first_state(app)
        check_switch(app, fake)
        check_orders(app, fake, home)
        check_disconnect(app, fake)
        check_silent_tws(app, fake)
        code = app.io.stop(timeout=15)
        check(code == 0, "corvex2-headless exit code %r" % code)
    except TestAbort:
        pass
    finally:
        if app is not None and app.io.proc.poll() is None:
            app.io.stop(timeout=5)
        check(fake.close() == 0, "fake-tws ends cleanly")
        if FAILURES and app is not None:
            sys.stderr.write(app.io.stderr_text()[-6000:])
    finish(home, "PASS: Interactive Brokers end to end through corvex2-headless")


if __name__ == "__main__":
    main()
