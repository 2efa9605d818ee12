#!/usr/bin/python3
"""The real program's window against the fake DXtrade platform: one close per intent, and a book
that says it is not live once depth is switched off.

Run inside run_with_keyring.sh and xvfb-run:
    dxtrade_gate_xvfb.py CORVEX2_BINARY FAKE_DXTRADE_BINARY OUTPUT_DIR

With a long position of 100 AAPL and the platform slow to answer orders, the close-position key
(Shift+X) is pressed twice 50 ms apart: the platform receives one close, of 100. Then depth is
switched off with "b": the last book stays on screen, dimmed under a line saying it is not live
(the screenshot dxtrade-depth-off.png shows it; its text is checked by the page tests).
"""
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True

from e2e_support import check, require, wait_until  # noqa: E402
from dxtrade_ui_xvfb import (MAIN_TITLE, click, connect_with_aapl, drive, element, focus, keys,  # noqa: E402
                             photograph, stream_market)

# How long the platform takes to answer an order: far longer than the 50 ms between the presses.
SLOW_REPLY_MS = 3000


def run(fake, out_dir, home, pid):
    d, main_win = connect_with_aapl(fake)
    stream_market(fake)  # the book of AAPL is on screen: bid 150.20, ask 150.25

    # The platform answers the next order only after SLOW_REPLY_MS.
    fake.call("fail_next", method="POST", path="/api/orders/single", status=200,
              body={"orderId": 9001, "requestId": ""}, delay_ms=SLOW_REPLY_MS, count=1)
    # Away from the symbol field (a typing target): the order bar's BUY, already chosen.
    click(element(MAIN_TITLE, "push button", "BUY"))
    subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "50", "shift+x", "shift+x"], check=True,
                   timeout=20)
    first = fake.wait_requests("/api/orders/single", 1, 15000)
    require(len(first) >= 1, "the close reaches the platform")
    # Past the slow reply, and as long again: a second close would have arrived by now.
    time.sleep(2 * SLOW_REPLY_MS / 1000.0)
    orders = fake.requests("/api/orders/single")
    check(len(orders) == 1, "two presses of the close key 50 ms apart send one close: %r" % orders)
    body = json.loads(orders[0]["body"])
    check(body["orderSide"] == "SELL" and body["quantity"] == -100 and body["legs"][0]["positionEffect"] == "CLOSING"
          and body["legs"][0]["symbol"] == "AAPL", "the close of the whole position on the wire: %r" % body)
    photograph(out_dir, "dxtrade-close-once.png", main_win)

    # Depth off: the book stays, dimmed, and says it is not live.
    focus(main_win)
    keys("b")

    def toggled():
        with open(os.path.join(home, "corvex2.log"), errors="replace") as f:
            return "Depth toggled OFF" in f.read()
    require(wait_until(toggled, 20), "depth is switched off")
    # The banner's text is not exposed to the accessibility tree; the page tests check it, and the
    # photograph shows the dimmed book under it.
    photograph(out_dir, "dxtrade-depth-off.png", main_win)
    return d, main_win


def main():
    drive(run, "corvex-gate-e2e-", "dxtrade-gate-failure.png",
          "PASS: one close per intent and a depth view marked not live, in the real window")


if __name__ == "__main__":
    main()
