#!/usr/bin/python3
"""The command surface through corvex2-headless, as the page would use it.

Usage: headless_acceptance.py HEADLESS_BINARY CORVEX2_BINARY_OR_EMPTY
"""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)


def run(binary, lines, home, extra=()):
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPDATA"):
        env.pop(var, None)
    # A line given as text goes as it stands (a key given twice cannot be written as a dict).
    text = "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines)
    out = subprocess.run([binary, "--memory-credentials", *extra], input=text, capture_output=True, text=True,
                         env=env, timeout=60)
    check(out.returncode == 0, "headless exit code %d: %s" % (out.returncode, out.stderr[-2000:]))
    return [json.loads(l) for l in out.stdout.splitlines() if l.strip()]


def ends_with_a_reader_that_stopped(binary, home):
    """However the program is ended, it ends within a bound even when nothing reads its output any
    more: the pipe is full and the writer of standard output waits in a write that never returns."""
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPDATA"):
        env.pop(var, None)
    for how in ("SIGTERM", "SIGINT", "end of input", "close_window"):
        proc = subprocess.Popen([binary, "--memory-credentials"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        # The first reply is read, so the signal reaches a program that runs its main and not one
        # still being loaded (no program can keep a signal that comes before its first line runs).
        proc.stdin.write(b'{"cmd":"get_config"}\n')
        proc.stdin.flush()
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        check(bool(ready) and proc.stdout.readline().strip() != b"", "%s: no first reply within 60 s" % how)
        # Far more replies than a pipe holds, none of them read.
        for _ in range(400):
            proc.stdin.write(b'{"cmd":"get_config"}\n')
        proc.stdin.flush()
        time.sleep(1.0)
        started = time.monotonic()
        if how == "SIGTERM":
            proc.send_signal(signal.SIGTERM)
        elif how == "SIGINT":
            proc.send_signal(signal.SIGINT)
        elif how == "close_window":
            proc.stdin.write(b'{"cmd":"close_window"}\n')
            proc.stdin.flush()
        if how != "SIGTERM" and how != "SIGINT":
            proc.stdin.close()
        try:
            proc.wait(timeout=20)
            check(proc.returncode == 0, "%s with a reader that stopped: exit code %d" % (how, proc.returncode))
        except subprocess.TimeoutExpired:
            check(False, "%s with a reader that stopped: still running %.0f s later" % (how, time.monotonic() - started))
            proc.kill()
            proc.wait()
        proc.stdout.close()
        if not proc.stdin.closed:
            try:
                proc.stdin.close()
            except OSError:
                pass


def replies(records):
    return [r for r in records if "reply" in r]


def main():
    headless, program = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""
    home = tempfile.mkdtemp(prefix="corvex-headless-")
    cfg = os.path.join(home, ".config", "corvex2", "config.toml")

    out = run(headless, [
        {"cmd": "get_version"},
        {"cmd": "Get_version"},
        {"cmd": " get_version"},
        {"cmd": "place_order", "args": {"symbol": "X", "side": "BUY", "orderType": "LIMIT", "quantity": 1}},
        {"cmd": "set_l2_depth", "args": {"depth": 12.5}},
        {"cmd": "set_l2_depth", "args": {"depth": -1}},
        {"cmd": "request_short_locate", "args": {"symbol": "X", "quantity": 100.5, "destination": "D"}},
        {"cmd": "get_trading_state"},
        '{"cmd":"place_order","args":{"symbol":"X","side":"BUY","orderType":"LIMIT","quantity":1,"tif":"DAY",'
        '"quantity":500}}',
    ], home)
    r = replies(out)
    check(r[0] == {"reply": "get_version", "ok": "0.1.1370 (dafbd0cd-dirty)"}, "get_version: %r" % r[0])
    check(r[1]["err"] == "Command Get_version not found", "case-differing name: %r" % r[1])
    check(r[2]["err"] == "Command  get_version not found", "blank-led name: %r" % r[2])
    check(r[3]["err"] == "invalid args `tif` for command `place_order`: command place_order missing required key tif",
          "missing tif: %r" % r[3])
    check(r[4]["err"].startswith("invalid args `depth` for command `set_l2_depth`: invalid type: floating point `12.5`"),
          "depth 12.5: %r" % r[4])
    check(r[5]["err"].startswith("invalid args `depth` for command `set_l2_depth`: invalid value: integer `-1`"),
          "depth -1: %r" % r[5])
    check(r[6]["err"].startswith("invalid args `quantity` for command `request_short_locate`"), "quantity 100.5: %r" % r[6])
    no_session = {"connected": False, "symbol": None, "protocol": None}
    check(r[7]["ok"] == {"account": None, "connected": False, "state": None, "market_data": no_session},
          "initial trading state: %r" % r[7])
    check(r[8]["err"] == "invalid args `quantity` for command `place_order`: duplicate field `quantity`",
          "an argument given twice fails the call: %r" % r[8])

    # Save, then read back; each save must reach the file.
    l2 = {"remote": "wss://feed.test/l2", "apiKey": "secret-key", "protocol": "ws", "quicUrl": "quic://q.test:1",
          "tunnelQuicUrl": "quic://t.test:2", "tunnelIbkrHost": "10.1.1.1:4002", "brokerTunnel": True,
          "luldEnabled": True, "marketDataSource": "broker"}
    orders = {"default_order_type": "market", "default_quantity": 25, "default_tif": "GTC",
              "default_price_offset": 0.05, "close_order_type": "market", "close_price_offset": 0.1}
    config = {"broker_type": "ibkr", "base_url": "https://broker.test", "username": "u1", "password": "p1",
              "gateway_address": "127.0.0.1:4002", "client_id": 9, "account_id": "DU1", "allow_live": False,
              "theme": "night", "auto_connect_broker": True}
    hotkeys = [{"key": "Shift+B", "action": "limit_buy", "quantity": 100, "price_offset": 0.01}]
    out = run(headless, [
        {"cmd": "open_detached_panel", "args": {"alwaysOnTop": False}},
        {"cmd": "open_locator_panel", "args": {"alwaysOnTop": True}},
        {"cmd": "save_order_settings", "args": {"settings": orders}},
        {"cmd": "get_order_settings"},
        {"cmd": "save_l2_settings", "args": l2},
        {"cmd": "get_l2_settings"},
        {"cmd": "save_config", "args": {"config": config}},
        {"cmd": "get_config"},
        {"cmd": "save_hotkeys", "args": {"hotkeys": hotkeys}},
        {"wait_event": "hotkeys-updated", "timeout_ms": 2000},
        {"cmd": "get_hotkeys"},
        {"cmd": "save_theme", "args": {"theme": "paper"}},
        {"cmd": "get_ui_settings"},
    ], home)
    r = {x["reply"]: x for x in replies(out)}
    for name in ("save_order_settings", "save_l2_settings", "save_config", "save_hotkeys", "save_theme"):
        check(r[name].get("ok", "x") is None, "%s: %r" % (name, r[name]))
    check(r["get_order_settings"]["ok"] == dict(orders, default_quantity=25.0), "order settings: %r" % r["get_order_settings"])
    got_l2 = r["get_l2_settings"]["ok"]
    check(got_l2["api_key"] == "secret-key" and got_l2["remote"] == "wss://feed.test/l2" and got_l2["depth"] == 10
          and got_l2["market_data_source"] == "broker", "l2 settings: %r" % got_l2)
    got_cfg = r["get_config"]["ok"]
    check(got_cfg == dict(config, theme="night"), "config: %r" % got_cfg)
    check(r["get_hotkeys"]["ok"] == [dict(hotkeys[0], quantity=100.0)], "hotkeys: %r" % r["get_hotkeys"])
    check(r["get_ui_settings"]["ok"] == {"splash_timeout_secs": 60, "theme": "paper", "auto_connect_broker": True},
          "ui settings: %r" % r["get_ui_settings"])
    events = [e for e in out if e.get("event") == "hotkeys-updated"]
    check(len(events) == 2, "hotkeys-updated after save_config and save_hotkeys: %r" % events)
    check(all(e["targets"] == ["main", "detached-panel", "locator-panel"] and e["payload"] is None for e in events),
          "hotkeys-updated reaches every window: %r" % events)
    text = open(cfg).read()
    for fragment in ('default_order_type = "market"', 'remote = "wss://feed.test/l2"', 'broker_type = "ibkr"',
                     'key = "Shift+B"', 'theme = "paper"', "client_id = 9"):
        check(fragment in text, "config.toml holds %s" % fragment)
    for secret in ("secret-key", "p1"):
        check(secret not in text, "config.toml never holds the secret %s" % secret)
    check(oct(os.stat(cfg).st_mode & 0o777) == "0o600", "config.toml is 0600")

    ends_with_a_reader_that_stopped(headless, home)

    if program:
        h = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
        check(h.returncode == 0 and "Halvane Trader 2 \u2014 Combined Trading + L2" in h.stdout
              and "-d,--debug" in h.stdout and "Enable debug logging to stderr" in h.stdout, "--help: %r" % h.stdout)
        bad = subprocess.run([program, "--bogus"], capture_output=True, text=True, timeout=30)
        check(bad.returncode != 0, "an unknown argument exits non-zero")

    if FAILURES:
        sys.exit(1)
    print("PASS: headless acceptance", flush=True)


if __name__ == "__main__":
    main()
