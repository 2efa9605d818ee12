#!/usr/bin/python3
"""Trading through corvex2-headless against the fake DXtrade platform, the way the page uses it.

Usage: dxtrade_end_to_end.py HEADLESS_BINARY FAKE_DXTRADE_BINARY

The program runs with its real connect sequence, stream, commands and order log; only the desktop
shell is replaced by standard input and output, and the credential store by an in-memory one.
Checks: connecting (connection, state and short-locate events), orders (the broker's reply, the
streamed order in the state and in orders.db), closing half a position, the live-account block,
symbol search with the borrow status, the short-locate workflow, today's orders, disconnecting,
and a stream that the platform closes.
"""
import json
import os
import sys
import tempfile
import time

# The helpers next to this script are imported from the source tree, which must stay clean.
sys.dont_write_bytecode = True

from e2e_support import (FAILURES, FakeDxTrade, Headless, TestAbort, check, clean_env, finish, order_rows,  # noqa: E402
                         query_of, require, wait_until, write_config)

USERNAME = "trader"
PASSWORD = "s3cret-Pa55word"
NOW_MS = int(time.time() * 1000)

SCENARIO = {
    "username": USERNAME,
    "password": PASSWORD,
    "accounts": [{"id": "ACC-1", "paperMoney": True}, {"id": "ACC-2", "paperMoney": True},
                 {"id": "LIVE-9", "paperMoney": False}],
    "initial_account": "ACC-1",
    "snapshot": [
        {"type": "POSITIONS", "body": [{"positionKey": {"instrumentId": 4242, "positionCode": "P-AAPL"},
                                        "symbol": "AAPL", "quantity": 3, "cost": 450.0, "costBasis": 150.0}]},
        {"type": "INSTRUMENTS", "body": [{"id": 4242, "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK",
                                          "additionalFields": {"EASY_TO_BORROW": "true"}}]},
        {"type": "SHORT_LOCATE_DESTINATIONS", "body": {"destinationCodes": ["LOCA", "LOCB"]}},
        {"type": "SHORT_LOCATE_ORDER", "body": [{"orderId": 17, "symbol": "GME", "state": "LOCATE_OFFER_RECEIVED",
                                                 "requestedQuantity": 500, "offerQuantity": 500, "offerPrice": 0.02,
                                                 "totalPrice": 10.0, "provider": "LOCA",
                                                 "expiresIn": NOW_MS + 600000, "createdTime": NOW_MS}]},
    ],
    "instrument_fields": {"MSFT": {"EASY_TO_BORROW": "false"}},
}


def headless(binary, env):
    return Headless([binary, "--memory-credentials", "--credential", "corvex/username=" + USERNAME,
                     "--credential", "corvex/password=" + PASSWORD], env)


def order_request(fake, index):
    """The body of the index-th order the platform received (pre-checks left aside)."""
    orders = fake.wait_requests("/api/orders/single", index + 1)
    require(len(orders) > index, "the platform received order %d" % (index + 1))
    return json.loads(orders[index]["body"])


def state_of(payload):
    return payload["state"] if payload else None


def connect(app, fake_label):
    reply, start = app.command("connect_broker", timeout=60)
    require(reply.get("ok", "x") is None, "connect_broker (%s): %r" % (fake_label, reply))
    status = app.event("connection-status", start, timeout=1)
    check(status == {"connected": True, "account": "ACC-1", "status": "dxTrade: Connected"},
          "connection-status after connect: %r" % status)
    return start


def check_connect(app, start):
    state = state_of(app.event("state-update", start, timeout=1))
    require(state is not None, "state-update after connect")
    check(state["current_account"]["id"] == "ACC-1" and state["connected"] is True, "connected state: %r" % state)
    check([(p["symbol"], p["quantity"]) for p in state["positions"]] == [("AAPL", 3.0)],
          "positions from the platform's snapshot: %r" % state["positions"])
    check([a["id"] for a in state["accounts"]] == ["ACC-1", "ACC-2", "LIVE-9"], "accounts: %r" % state["accounts"])
    locates = app.events("short-locate-update", start)
    check(len(locates) == 1 and locates[0]["id"] == "17" and locates[0]["status"] == "QUOTED"
          and locates[0]["symbol"] == "GME" and locates[0]["destination"] == "LOCA"
          and locates[0]["quote"]["availableQuantity"] == 500 and locates[0]["quote"]["totalCost"] == 10.0,
          "short-locate-update for the snapshot's locate: %r" % locates)
    destinations = app.events("short-locate-destinations", start)
    check(destinations == [["LOCA", "LOCB"]], "short-locate-destinations: %r" % destinations)


def check_orders(app, fake, home):
    # A limit buy: the broker's reply text comes back, the order streams into the state and the log.
    reply, start = app.command("place_order", {"symbol": "AAPL", "side": "BUY", "orderType": "LIMIT", "quantity": 5,
                                               "price": 150.25, "tif": "DAY"})
    text = reply.get("ok")
    require(isinstance(text, str), "place_order returns the broker's text: %r" % reply)
    check(json.loads(text).get("orderId") == 1, "the broker's reply names its order id: %r" % text)
    body = order_request(fake, 0)
    check(body["orderSide"] == "BUY" and body["orderType"] == "LIMIT" and body["quantity"] == 5
          and body["limitPrice"] == 150.25 and body["timeInForce"] == "DAY" and body["accountId"] == "ACC-1",
          "the limit order on the wire: %r" % body)
    check(body["legs"] == [{"instrumentId": 4242, "positionEffect": "OPENING", "ratioQuantity": 1, "symbol": "AAPL"}],
          "the order's leg names the instrument from the state: %r" % body["legs"])
    streamed = app.event("state-update", start, lambda p: any(o["orderId"] == "1" for o in p["state"]["orders"]))
    require(streamed is not None, "the streamed order arrives in state-update")
    order = next(o for o in streamed["state"]["orders"] if o["orderId"] == "1")
    check(order["status"] == "WORKING" and order["instrument"] == "AAPL" and order["side"] == "BUY"
          and order["limitPrice"] == 150.25 and order["quantity"] == 5.0 and order["account"] == "ACC-1",
          "the streamed order: %r" % order)
    rows = wait_until(lambda: [r for r in order_rows(home) if r["order_id"] == "1"], 10)
    require(rows, "orders.db holds the streamed order")
    row = rows[-1]
    check(row["account_id"] == "ACC-1" and row["instrument"] == "AAPL" and row["side"] == "BUY"
          and row["status"] == "WORKING" and row["limit_price"] == 150.25 and row["order_chain_id"] == "chain-1",
          "the order's row in orders.db: %r" % row)
    check(json.loads(row["raw_json"])["orderId"] == "1", "the row keeps the order's JSON")

    # Half of a 3-share long position: ceil(1.5) = 2 shares sold at market, marked as closing.
    reply, _ = app.command("close_symbol_position", {"symbol": "aapl", "fraction": 0.5})
    check(isinstance(reply.get("ok"), str), "close_symbol_position returns the broker's text: %r" % reply)
    body = order_request(fake, 1)
    check(body["orderSide"] == "SELL" and body["quantity"] == -2 and body["orderType"] == "MARKET"
          and body["timeInForce"] == "DAY" and "limitPrice" not in body, "half close on the wire: %r" % body)
    check(body["legs"][0]["positionEffect"] == "CLOSING" and body["legs"][0]["symbol"] == "AAPL",
          "half close leg: %r" % body["legs"])

    # A sell against the long position is a closing order; a stop order carries only its stop.
    reply, _ = app.command("place_order", {"symbol": "aapl", "side": "SELL", "orderType": "STOP_MARKET",
                                           "quantity": 1, "price": 140.0, "stopPrice": 145.5, "tif": "GTC"})
    check(isinstance(reply.get("ok"), str), "stop order: %r" % reply)
    body = order_request(fake, 2)
    check(body["legs"][0]["positionEffect"] == "CLOSING" and body["legs"][0]["symbol"] == "aapl"
          and body["quantity"] == -1 and body["stopPrice"] == 145.5 and "limitPrice" not in body
          and body["timeInForce"] == "GTC", "stop sell on the wire: %r" % body)

    # An order the platform refuses: its answer is the user's error, and nothing is logged.
    fake.call("fail_next", method="POST", path="/api/orders/single", status=400,
              body={"error": "Insufficient buying power"})
    reply, _ = app.command("place_order", {"symbol": "AAPL", "side": "BUY", "orderType": "MARKET", "quantity": 10000,
                                           "tif": "DAY"})
    check(reply.get("err") == 'The platform refused the order: HTTP 400: {"error":"Insufficient buying power"}',
          "a refused order: %r" % reply)

    # Today's orders come back from the order log, newest first.
    require(wait_until(lambda: len({r["order_id"] for r in order_rows(home)}) >= 3, 10), "all three orders logged")
    reply, _ = app.command("get_session_orders")
    orders = reply.get("ok")
    require(isinstance(orders, list), "get_session_orders: %r" % reply)
    # The half close, at market, filled at once: the log holds its working and its filled version.
    check([o["orderId"] for o in orders] == ["3", "2", "2", "1"], "today's orders newest first: %r"
          % [o["orderId"] for o in orders])
    check(all(o["side"] == "SELL" and o["type"] == "MARKET" and o["quantity"] == -2.0 for o in orders[1:3])
          and [o["status"] for o in orders[1:3]] == ["COMPLETED", "WORKING"],
          "the logged half close: %r" % orders[1:3])


def check_search(app, fake):
    reply, _ = app.command("search_symbol", {"query": "aapl"})
    check(reply.get("ok") == {"symbol": "AAPL", "description": "Apple Inc.", "borrow_status": "ETB"},
          "search from the state's instruments: %r" % reply)
    check(fake.requests("/api/suggest/multiasset") == [], "an instrument in the state needs no broker search")
    reply, _ = app.command("search_symbol", {"query": "msft"})
    check(reply.get("ok") == {"symbol": "MSFT", "description": "MSFT common stock", "borrow_status": "HTB"},
          "search through the instrument lookup: %r" % reply)
    lookups = fake.requests("/api/instruments/info")
    check(len(lookups) == 1 and query_of(lookups[0]).get("symbol") == "MSFT", "one lookup of MSFT: %r" % lookups)
    reply, _ = app.command("search_symbol", {"query": "sp"})
    check(reply.get("ok") == {"symbol": "SPY", "description": "SPDR S&P 500", "borrow_status": None},
          "search through the platform's suggestions: %r" % reply)


def locate_event(app, start, locate_id, status):
    return app.event("short-locate-update", start, lambda p: p["id"] == locate_id and p["status"] == status)


def check_locates(app, fake):
    reply, start = app.command("get_short_locate_destinations")
    check(reply.get("ok") == ["LOCA", "LOCB"], "destinations: %r" % reply)
    check(app.events("short-locate-destinations", start) == [["LOCA", "LOCB"]], "destinations event")

    reply, start = app.command("request_short_locate", {"symbol": "tsla", "quantity": 300, "destination": "LOCB"})
    check(reply.get("ok", "x") is None, "request_short_locate: %r" % reply)
    issued = fake.wait_requests("/api/shortlocate/issue")
    check(query_of(issued[-1]) == {"accountId": "ACC-1", "symbol": "TSLA", "quantity": "300"},
          "the locate request on the wire: %r" % issued[-1]["query"])
    check(locate_event(app, start, "L1", "PENDING") is not None, "the new locate arrives as PENDING")
    quoted = locate_event(app, start, "L1", "QUOTED")
    check(quoted is not None and quoted["quote"]["availableQuantity"] == 300 and quoted["quote"]["ratePerShare"] == 0.02
          and quoted["quote"]["totalCost"] == 6.0, "then QUOTED with its quote: %r" % quoted)

    reply, start = app.command("accept_short_locate", {"locateId": "L1"})
    check(reply.get("ok", "x") is None, "accept_short_locate: %r" % reply)
    check(query_of(fake.requests("/api/shortlocate/accept")[-1]) == {"accountId": "ACC-1", "shortLocateOrderId": "L1"},
          "accept names the locate as shortLocateOrderId")
    accepted = locate_event(app, start, "L1", "ACCEPTED")
    check(accepted is not None and accepted["requestedQuantity"] == 300 and accepted["quote"]["availableQuantity"] == 300,
          "the accepted locate: %r" % accepted)

    reply, start = app.command("request_short_locate", {"symbol": "AMC", "quantity": 100, "destination": "LOCA"})
    check(locate_event(app, start, "L2", "QUOTED") is not None, "a second locate is quoted")
    reply, start = app.command("decline_short_locate", {"locateId": "L2"})
    check(reply.get("ok", "x") is None, "decline_short_locate: %r" % reply)
    check(query_of(fake.requests("/api/shortlocate/decline")[-1]) == {"accountId": "ACC-1", "locateId": "L2"},
          "decline names the locate as locateId")
    check(locate_event(app, start, "L2", "DECLINED") is not None, "the declined locate")

    reply, _ = app.command("accept_short_locate", {"locateId": "L99"})
    check(reply.get("err") == "The platform refused the short locate acceptance: Unknown locate L99",
          "the platform's refusal reaches the user: %r" % reply)

    reply, start = app.command("get_short_locate_requests")
    listed = {(r["id"], r["status"]) for r in reply.get("ok") or []}
    check(listed == {("17", "QUOTED"), ("L1", "ACCEPTED"), ("L2", "DECLINED")}, "the locate list: %r" % listed)
    check(len(app.events("short-locate-update", start)) == 3, "one short-locate-update per listed locate")


def check_accounts(app, fake):
    switches_before = len(fake.requests("/api/accounts/switch"))
    reply, start = app.command("switch_account", {"accountId": "LIVE-9"})
    check(reply.get("err") == "Blocked: LIVE-9 is a live account (enable Allow Live Accounts in config)",
          "a live account is blocked: %r" % reply)
    check(len(fake.requests("/api/accounts/switch")) == switches_before, "a blocked switch never reaches the platform")
    check(app.events("connection-status", start) == [], "a blocked switch changes nothing")

    reply, start = app.command("switch_account", {"accountId": "ACC-2"})
    check(reply.get("ok", "x") is None, "switch to a paper account: %r" % reply)
    check(app.events("connection-status", start) == [{"connected": True, "account": "ACC-2",
                                                      "status": "dxTrade: Connected"}], "connection-status after switch")
    switched = fake.requests("/api/accounts/switch")[-1]
    check(query_of(switched) == {"accountId": "ACC-2"}, "the switch on the wire: %r" % switched)
    state = state_of(app.event("state-update", start, lambda p: (p["state"]["current_account"] or {}).get("id") == "ACC-2"))
    check(state is not None, "the platform's new account reaches the state")


def check_no_secrets(home, app, fake):
    """Neither the password nor the session's cookies or CSRF token may reach an output or a file."""
    secrets = {PASSWORD, "csrf-7f3a9c1e5b2d4068"}
    for request in fake.requests("/api/orders/single", headers=True):
        for name, value in request["headers"]:
            if name.lower() == "cookie":
                secrets.update(v.split("=", 1)[1] for v in value.split("; ") if "=" in v and len(v.split("=", 1)[1]) > 8)
    texts = {"stdout": json.dumps(app.io.lines), "stderr": app.io.stderr_text()}
    for root, _, files in os.walk(home):
        for name in files:
            if name.endswith(".db") or name.endswith("-wal"):
                continue  # the order log holds orders only; its pages are binary
            with open(os.path.join(root, name), errors="replace") as f:
                texts[os.path.relpath(os.path.join(root, name), home)] = f.read()
    for where, text in texts.items():
        for secret in secrets:
            check(secret not in text, "a secret appears in %s" % where)


def main():
    headless_binary, fake_binary = sys.argv[1], sys.argv[2]
    home = tempfile.mkdtemp(prefix="corvex-e2e-")
    fake = FakeDxTrade(fake_binary, SCENARIO)
    app = None
    try:
        write_config(home, fake.base_url, "ACC-1")
        app = headless(headless_binary, clean_env(home))

        start = connect(app, "first")
        check_connect(app, start)
        check_orders(app, fake, home)
        check_search(app, fake)
        check_locates(app, fake)
        check_accounts(app, fake)

        reply, start = app.command("disconnect_broker")
        check(reply.get("ok", "x") is None, "disconnect_broker: %r" % reply)
        check(app.events("connection-status", start) == [{"connected": False, "account": None,
                                                          "status": "Disconnected"}], "Disconnected after disconnect")
        # The platform's socket is let go once the session notices its listener is gone.
        gone = fake.call("wait_sockets_open", timeout=30, count=0, timeout_ms=15000)
        check(gone["ok"], "the socket is closed after disconnect: %r" % gone)
        reply, _ = app.command("place_order", {"symbol": "AAPL", "side": "BUY", "orderType": "MARKET", "quantity": 1,
                                               "tif": "DAY"})
        check(reply.get("err") == "Not connected", "no order after disconnect: %r" % reply)

        # The platform ends the stream: the program says so within 10 s.
        start = connect(app, "second")
        require(fake.call("wait_sockets_open", count=1, timeout_ms=5000)["ok"], "the second session's socket is open")
        fake.call("close_socket")
        ended = app.event("connection-status", start, lambda p: p["connected"] is False, timeout=10)
        check(ended == {"connected": False, "account": None, "status": "Disconnected", "lost": True},
              "Disconnected (lost) within 10 s of the platform closing the socket: %r" % ended)
        reply, _ = app.command("get_trading_state")
        check((reply.get("ok") or {}).get("connected") is False, "the state says disconnected: %r" % reply)

        check_no_secrets(home, app, fake)
        app.send({"cmd": "disconnect_broker"})
        code = app.io.stop(timeout=15)
        check(code == 0, "corvex2-headless exit code %r" % code)
    except TestAbort:
        pass
    finally:
        if app is not None and app.io.proc.poll() is None:
            app.io.stop(timeout=5)
        check(fake.close() == 0, "fake-dxtrade ends cleanly")
        if FAILURES and app is not None:
            sys.stderr.write(app.io.stderr_text()[-6000:])
    finish(home, "PASS: DXtrade end to end through corvex2-headless")


if __name__ == "__main__":
    main()
