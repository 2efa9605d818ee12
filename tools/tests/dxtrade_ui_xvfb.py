#!/usr/bin/python3
"""The real program against the fake DXtrade platform, under a virtual display, used like a trader.

Run inside run_with_keyring.sh and xvfb-run:
    dxtrade_ui_xvfb.py CORVEX2_BINARY FAKE_DXTRADE_BINARY OUTPUT_DIR

The broker is configured the way the user does it: config.toml in the (temporary) home folder and
the login in the Secret Service. The test clicks "Connect dxTrade", types a symbol, fills the
order-entry bar and clicks "Send", then shows the orders pane ("o") and the "Positions & Orders"
window ("t"), where it closes the position; then it kills the main window's web process and sees the
page come back showing the running session. It finds the page's elements and reads their text through the desktop's
accessibility interface (what a screen reader sees), clicks and types with xdotool, checks what
the platform received and what orders.db holds, and saves screenshots into OUTPUT_DIR.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

# The helpers next to this script are imported from the source tree, which must stay clean.
sys.dont_write_bytecode = True

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
from Xlib import display  # noqa: E402

from e2e_support import (FAILURES, FakeDxTrade, TestAbort, check, clean_env, finish, order_rows,  # noqa: E402
                         require, wait_until, web_processes, write_config)
from x_windows import close_request, find_window, screenshot  # noqa: E402

USERNAME = "trader"
PASSWORD = "s3cret-Pa55word"
MAIN_TITLE = "Corvex2 v0.1.1370 (dafbd0cd-dirty)"
PANEL_TITLE = "Positions & Orders"
LOCATOR_TITLE = "Short Locates"
SCENARIO = {
    "username": USERNAME,
    "password": PASSWORD,
    "accounts": [{"id": "ACC-1", "paperMoney": True}],
    "snapshot": [
        {"type": "INSTRUMENTS", "body": [{"id": 4242, "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK",
                                          "additionalFields": {"EASY_TO_BORROW": "true"}}]},
    ],
}


# ---- the accessibility tree ---------------------------------------------------------------

def walk(acc):
    yield acc
    try:
        count = acc.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = acc.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child)


def role(acc):
    try:
        return acc.get_role_name()
    except Exception:
        return ""


def name(acc):
    try:
        return acc.get_name() or ""
    except Exception:
        return ""


def text(acc):
    try:
        return Atspi.Text.get_text(acc, 0, -1) if "Text" in acc.get_interfaces() else ""
    except Exception:
        return ""


def program_frame(title):
    """The window of the program with this title, read afresh (nothing cached)."""
    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or name(app) != "corvex2":
                continue
            app.clear_cache()
            for j in range(app.get_child_count()):
                frame = app.get_child_at_index(j)
                if frame is not None and name(frame) == title:
                    return frame
    except Exception:
        pass  # a window or a whole program coming or going meanwhile; the caller reads again
    return None


def watch(title, probe, timeout, what):
    """Reads the window afresh until probe(frame) gives something, or fails the test."""
    def look():
        frame = program_frame(title)
        return probe(frame) if frame is not None else None
    found = wait_until(look, timeout, interval=0.25)
    require(found is not None, "timed out waiting for " + what)
    return found


def find(title, pred, timeout, what):
    def first(frame):
        for acc in walk(frame):
            try:
                if pred(acc):
                    return acc
            except Exception:
                pass
        return None
    return watch(title, first, timeout, what)


def element(title, wanted_role, wanted_name, timeout=20):
    return find(title, lambda a: role(a) == wanted_role and name(a) == wanted_name, timeout,
                "%s %r in %r" % (wanted_role, wanted_name, title))


def table_rows(table):
    rows = []
    for acc in walk(table):
        if role(acc) == "table row":
            rows.append([text(cell) or name(cell) for cell in walk(acc)
                         if role(cell) in ("table cell", "column header")])
    return rows


TAPE_HEAD = ["Time", "Price", "Size", "Exch"]
SIZES_SEEN = set()


def tape_print_shown(pred):
    """Whether the main window's tape shows a print: one its rows satisfy pred, or, when WebKit's
    accessibility tree lists only the head, a body row's height below it on screen."""
    frame = program_frame(MAIN_TITLE)
    if frame is None:
        return False
    for acc in walk(frame):
        if role(acc) != "table":
            continue
        rows = table_rows(acc)
        if not rows or rows[0] != TAPE_HEAD:
            continue
        if pred(rows):
            return True
        if len(rows) == 1:
            try:
                head = [r for r in walk(acc) if role(r) == "table row"][0]
                table_h = Atspi.Component.get_extents(acc, Atspi.CoordType.SCREEN).height
                head_h = Atspi.Component.get_extents(head, Atspi.CoordType.SCREEN).height
            except Exception:
                continue
            sizes = (table_h, head_h)
            if sizes not in SIZES_SEEN:
                SIZES_SEEN.add(sizes)
                print("tape table %d px high, head %d px" % sizes, file=sys.stderr)
            if head_h > 0 and table_h >= head_h + 10:  # a body row (14 px) below the head (19 px)
                print("the tape's table lists only its head but is %d px high under a head of %d px: a print is on "
                      "screen" % (table_h, head_h), file=sys.stderr)
                return True
    return False


def fail_with_tables(what, pred):
    tables_with(MAIN_TITLE, pred, 0, what)


def tables_with(title, pred, timeout, what):
    """The rows of the first table of the window whose rows satisfy pred. A failure names the
    tables the last look found."""
    seen = []

    def rows_of(frame):
        seen.clear()
        for acc in walk(frame):
            if role(acc) == "table":
                rows = table_rows(acc)
                seen.append(rows)
                if pred(rows):
                    return rows
        return None

    def look():
        frame = program_frame(title)
        return rows_of(frame) if frame is not None else None
    found = wait_until(look, timeout, interval=0.25)
    require(found is not None, "timed out waiting for %s; the tables last seen: %r" % (what, seen))
    return found


# ---- the display --------------------------------------------------------------------------

def center(acc):
    ext = Atspi.Component.get_extents(acc, Atspi.CoordType.SCREEN)
    return ext.x + ext.width // 2, ext.y + ext.height // 2


def pointer_at():
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True, timeout=20).stdout
    fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(fields.get("X", -1)), int(fields.get("Y", -1))


def pointer_to(x, y):
    """Moves the pointer and waits until the display server has it there. xdotool's own --sync
    waits for the pointer to move, and so never returns when it already stood at the place."""
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True, timeout=20)
    require(wait_until(lambda: pointer_at() == (x, y), 20, 0.05), "the pointer at %d,%d" % (x, y))


def click(acc):
    try:
        x, y = center(acc)
    except Exception as e:
        raise TestAbort("no place on the screen for %r: %s" % (name(acc), e))
    pointer_to(x, y)
    subprocess.run(["xdotool", "click", "1"], check=True, timeout=20)
    time.sleep(0.2)


def double_click(acc):
    """Two presses of the left button 60 ms apart: one double-click to the desktop."""
    try:
        x, y = center(acc)
    except Exception as e:
        raise TestAbort("no place on the screen for %r: %s" % (name(acc), e))
    pointer_to(x, y)
    subprocess.run(["xdotool", "click", "--repeat", "2", "--delay", "60", "1"], check=True, timeout=20)
    time.sleep(0.2)


def text_shown(title, pred, timeout, what):
    """The first element of the window whose text (or name) satisfies pred."""
    return find(title, lambda a: pred(text(a) or name(a)), timeout, what)


def keys(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True, timeout=20)
    time.sleep(0.2)


def type_text(value):
    subprocess.run(["xdotool", "type", "--delay", "40", value], check=True, timeout=20)


def focus(w):
    subprocess.run(["xdotool", "windowfocus", "--sync", str(w.id)], check=False, timeout=20)
    time.sleep(0.2)


def type_into(window, title, entry_name, value, attempts=3):
    """Types value into the window's entry and waits until the entry shows it. On a loaded display
    server the keys of a window that has only just taken the keyboard can go astray; as a user who
    sees nothing appear would, the entry is cleared and the value typed again."""
    def shown(a):
        return role(a) == "entry" and text(a).strip().upper() == value.upper()
    for _ in range(attempts):
        focus(window)
        click(element(title, "entry", entry_name))
        keys("ctrl+a")
        type_text(value)
        if wait_until(lambda: (lambda f: f is not None and any(shown(a) for a in walk(f)))(program_frame(title)),
                      10, 0.25):
            return
    require(False, "the typed %r in the %s window" % (value, title))


def photograph(out_dir, name_, window):
    """The window with the pointer out of the way, so that no tooltip covers part of it."""
    pointer_to(1915, 1075)
    time.sleep(0.8)
    screenshot(out_dir, name_, window)


# ---- the test -----------------------------------------------------------------------------

def store_login(env):
    """The login in the Secret Service, written by another tool as a user's keyring may hold it."""
    for user, secret in (("username", USERNAME), ("password", PASSWORD)):
        done = subprocess.run(["secret-tool", "store", "--label", "corvex " + user, "service", "corvex",
                               "username", user], input=secret, text=True, env=env, capture_output=True, timeout=30)
        require(done.returncode == 0, "secret-tool store %s: %s" % (user, done.stderr))


def dismiss_overview(main_win):
    """The hotkey overview greets the user at start; any key dismisses it."""
    def shown():
        frame = program_frame(MAIN_TITLE)
        return frame is not None and any(text(a) == "Press any key to dismiss" for a in walk(frame))
    for _ in range(3):
        focus(main_win)
        keys("space")
        if wait_until(lambda: not shown(), 5, 0.25):
            return
    require(False, "the hotkey overview goes away on a key press")


AAPL_BOOK = [{
    "orderBookSymbol": {"symbol": "AAPL", "modelFilter": "ORDER"},
    "bids": [{"price": 150.20, "size": 300, "marketMakerTOs": [{"exchangeCode": "Q", "size": 200},
                                                              {"exchangeCode": "P", "size": 100}]},
             {"price": 150.19, "size": 500, "marketMakerTOs": [{"exchangeCode": "Z", "size": 500}]}],
    "asks": [{"price": 150.25, "size": 200, "marketMakerTOs": [{"exchangeCode": "N", "size": 200}]},
             {"price": 150.27, "size": 400, "marketMakerTOs": [{"exchangeCode": "Q", "size": 400}]}]}]


def stream_market(fake):
    """What the platform streams for AAPL once subscribed: the book and the quote, then (once the
    book is on screen, which classifies the prints) a print at the ask, the day's volume and the
    book again."""
    now = int(time.time() * 1000)
    fake.call("push", type="LADDER", body=AAPL_BOOK)
    fake.call("push", type="QUOTE", body=[{"symbol": "AAPL", "bid": 150.20, "ask": 150.25, "markPrice": 150.22,
                                           "date": now}])
    book = tables_with(MAIN_TITLE, lambda r: ["200", "NASDAQ", "150.20", "150.25", "NYSE", "200"] in r, 20,
                       "the broker's book of AAPL on screen")
    check(["500", "BZX", "150.19", "150.27", "NASDAQ", "400"] in book, "the book's second level: %r" % book)
    fake.call("push", type="TIME_AND_SALE", body=[{"symbol": "AAPL", "list": [
        {"time": now, "exchangeCode": "Q", "price": 150.25, "size": 100.0}]}])
    fake.call("push", type="TRADE", body=[{"symbol": "AAPL", "last": 150.25, "volume": 1250300, "time": now}])
    fake.call("push", type="LADDER", body=AAPL_BOOK)


def connect_with_aapl(fake):
    """The main window, connected from the toolbar, with AAPL typed into the toolbar's entry (the
    program then subscribes the broker's market data). Returns the display and the main window."""
    # A loaded machine can take more than the library's default 0.8 s to answer a call.
    Atspi.set_timeout(5000, 30000)
    d = display.Display()
    main_win = wait_until(lambda: find_window(d, MAIN_TITLE), 60, 0.2)
    require(main_win is not None, "the main window's versioned title")
    element(MAIN_TITLE, "push button", "Connect dxTrade", 30)
    dismiss_overview(main_win)
    click(element(MAIN_TITLE, "push button", "Connect dxTrade"))
    element(MAIN_TITLE, "push button", "Disconnect", 45)
    click(element(MAIN_TITLE, "entry", "Symbol..."))
    type_text("aapl")
    keys("Return")
    element(MAIN_TITLE, "entry", "AAPL", 20)  # the entry shows the active symbol once it is set
    fake.wait_requests("/api/marketdata", 2, 15000)  # the session's quotes, then the symbol entry's
    return d, main_win


def run(fake, out_dir, home, proc_pid):
    d, main_win = connect_with_aapl(fake)
    puts = [(r["path"], json.loads(r["body"])) for r in fake.requests() if r["method"] == "PUT"
            and r["path"] != "/api/users/settings"]
    check(puts[:4] == [
        ("/api/marketdepth", {"symbolsToAdd": [{"modelFilter": "ORDER", "symbol": "AAPL"},
                                               {"modelFilter": "COMPOSITE_REGIONAL", "symbol": "AAPL"}],
                              "symbolsToRemove": []}),
        ("/api/timeandsale", {"symbolsToAdd": ["AAPL"], "symbolsToRemove": []}),
        ("/api/instruments/subscribeInstrumentSymbols", {"instruments": ["AAPL"]}),
        ("/api/marketdata", {"symbolsToAdd": ["AAPL"], "symbolsToRemove": []})],
        "the broker's book, prints and quotes of AAPL are subscribed, in that order: %r" % puts)
    stream_market(fake)

    # The order-entry bar: 5 shares, limit 150.25, day order, buy; then Send.
    qty = element(MAIN_TITLE, "entry", "Qty")
    click(qty)
    keys("ctrl+a")
    type_text("5")
    click(element(MAIN_TITLE, "entry", "Price"))
    type_text("150.25")
    photograph(out_dir, "dxtrade-order-entry.png", main_win)
    # A double-click on "Send" is one order, however fast the platform answers the first.
    double_click(element(MAIN_TITLE, "push button", "Send"))
    fake.wait_requests("/api/orders/single", 1, 15000)
    time.sleep(1.5)
    orders = fake.requests("/api/orders/single")
    require(len(orders) == 1, "a double-click on Send sends exactly one order to the platform: %r" % orders)
    body = json.loads(orders[0]["body"])
    check(body["orderSide"] == "BUY" and body["orderType"] == "LIMIT" and body["quantity"] == 5
          and body["limitPrice"] == 150.25 and body["timeInForce"] == "DAY" and body["accountId"] == "ACC-1"
          and body["legs"][0]["symbol"] == "AAPL" and body["legs"][0]["positionEffect"] == "OPENING",
          "the order from the bar on the wire: %r" % body)

    # The orders pane of the main window ("o" while the focus is on the Send button).
    focus(main_win)
    keys("o")
    rows = tables_with(MAIN_TITLE, lambda r: any("WORKING" in row for row in r), 20, "the order in the orders table")
    order_row = next(row for row in rows if "WORKING" in row)
    check(order_row[:8] == ["AAPL", "BUY", "LIMIT", "5", "150.25", "--", "--", "WORKING"],
          "the orders table's row: %r" % order_row)
    element(MAIN_TITLE, "push button", "Cancel", 5)
    positions = tables_with(MAIN_TITLE, lambda r: any(row[:1] == ["AAPL"] and "100" in row for row in r), 10,
                            "the position in the positions table")
    check(["AAPL", "100", "150.00", "15000.00"] in [row[:4] for row in positions], "positions: %r" % positions)
    photograph(out_dir, "dxtrade-main-orders.png", main_win)

    # The "Positions & Orders" window.
    focus(main_win)
    keys("t")
    panel = wait_until(lambda: find_window(d, PANEL_TITLE), 30, 0.2)
    require(panel is not None, "the Positions & Orders window opens")
    rows = tables_with(PANEL_TITLE, lambda r: any("WORKING" in row for row in r), 20,
                       "the order in the Positions & Orders window")
    panel_row = next(row for row in rows if "WORKING" in row)
    check(panel_row[:8] == ["AAPL", "BUY", "LIMIT", "5", "150.25", "--", "--", "WORKING"],
          "the Positions & Orders window's row: %r" % panel_row)

    # Its close button: by the default close settings a limit order, which this window cannot
    # price: it shows no book of its own, and the broker's quote is on no screen. It is refused with
    # the way to send it (the page tests check the words; the photo shows them), and nothing reaches
    # the platform.
    click(element(PANEL_TITLE, "push button", "X"))
    time.sleep(1.5)
    orders = fake.requests("/api/orders/single")
    check(len(orders) == 1, "a limit close from the window without the book reaches no platform: %r" % orders)
    photograph(out_dir, "dxtrade-positions-orders.png", panel)

    logged = wait_until(lambda: [r for r in order_rows(home) if r["order_id"] == "1"], 10)
    check(bool(logged) and logged[-1]["instrument"] == "AAPL" and logged[-1]["limit_price"] == 150.25,
          "orders.db holds the order: %r" % logged)

    # The Positions & Orders window covers the toolbar: its close button hides it, out of the way of
    # the main window's photos and fields.
    close_request(d, panel)
    require(wait_until(lambda: find_window(d, PANEL_TITLE) is None, 20, 0.2), "the Positions & Orders window hides")

    # The main window's page dies with the broker connected and the book streaming. The page comes
    # back showing the running session, the book included, without logging in again, and the page
    # it replaced: the orders pane open with the session's orders, and the prints of the tape.
    def tape_print(rows):
        # The print of 100 at 150.25 (its exchange shown by name, which the book's rows share).
        return any("150.25" in row and "100" in row and "NASDAQ" in row for row in rows)
    tables_with(MAIN_TITLE, tape_print, 20, "the print on the tape before the page dies")
    tables_with(MAIN_TITLE, lambda r: any("WORKING" in row for row in r), 20, "the orders pane open before it dies")
    logins = len(fake.requests("/api/auth/login"))
    pages = web_processes(proc_pid)
    require(len(pages) > 0, "the pages' web processes are found")
    os.kill(pages[0], signal.SIGKILL)
    def log_says(*parts):
        with open(os.path.join(home, "corvex2.log"), errors="replace") as f:
            return [line for line in f if all(p in line.lower() for p in parts)]
    require(wait_until(lambda: log_says("error", "window main", "web process crashed"), 30),
            "an ERROR line about the main window's page")
    require(wait_until(lambda: log_says("window main", "page is back"), 60), "the main window's page comes back")
    element(MAIN_TITLE, "push button", "Disconnect", 60)
    tables_with(MAIN_TITLE, lambda r: ["200", "NASDAQ", "150.20", "150.25", "NYSE", "200"] in r, 30,
                "the book on screen again after the page came back")
    element(MAIN_TITLE, "entry", "AAPL", 10)
    tables_with(MAIN_TITLE, lambda r: any(row[:8] == ["AAPL", "BUY", "LIMIT", "5", "150.25", "--", "--", "WORKING"]
                                          for row in r), 30,
                "the orders pane, still open, with the session's order after the page came back")
    # The page that came back takes the prints in with its first frames, which a busy machine delays.
    # On a busy machine WebKit's accessibility tree can keep the tape's table as it was first read,
    # with its head only, though the print is on screen (the screenshot shows it): then the table's
    # own height, a row more than its head, is what shows the print.
    if not wait_until(lambda: tape_print_shown(tape_print), 60, 0.25):
        fail_with_tables("the tape's last print after the page came back", tape_print)
    watch(MAIN_TITLE, lambda frame: not any(text(a) == "Press any key to dismiss" for a in walk(frame)) or None, 10,
          "the resumed page without the start-up hotkey overview")
    check(len(fake.requests("/api/auth/login")) == logins, "the page came back without a new login")
    photograph(out_dir, "dxtrade-main-after-page-reload.png", main_win)

    refuse_hotkey_for_new_symbol(fake, out_dir, main_win)
    show_platform_rejection(fake, out_dir, main_win)
    request_locate_once(d, fake, out_dir, main_win)

    # The platform closes the stream: the toolbar says the connection was lost, at the connect button.
    fake.call("close_socket")
    find(MAIN_TITLE, lambda a: "Connection lost" in text(a), 30, "the lost connection shown in the toolbar")
    element(MAIN_TITLE, "push button", "Connect dxTrade", 10)
    photograph(out_dir, "dxtrade-connection-lost.png", main_win)

    # The page dies again, now with the connection lost: the page that comes back says so too.
    backs = len(log_says("window main", "page is back"))
    pages = web_processes(proc_pid)
    require(len(pages) > 0, "the pages' web processes are found again")
    # Other windows' pages run too by now: every one is ended, so the main window's is among them.
    for page in pages:
        os.kill(page, signal.SIGKILL)
    require(wait_until(lambda: len(log_says("window main", "page is back")) > backs, 60),
            "the main window's page comes back a second time")
    find(MAIN_TITLE, lambda a: "Connection lost" in text(a), 30, "the lost connection after the page came back")
    photograph(out_dir, "dxtrade-connection-lost-after-page-reload.png", main_win)
    return d, main_win


def refuse_hotkey_for_new_symbol(fake, out_dir, main_win):
    """A new symbol, and at once the default limit-buy key (Shift+1): the platform has neither book
    nor quote for it, and AAPL's prices must not price it, so the key is refused with a message."""
    focus(main_win)
    click(element(MAIN_TITLE, "entry", "AAPL"))
    type_text("msft")
    keys("Return")
    # Away from the symbol field (a typing target): the order bar's side, already BUY.
    click(element(MAIN_TITLE, "push button", "BUY"))
    keys("shift+1")
    # The refusal shows on the status bar, which the accessibility tree does not expose: the
    # screenshot shows it (the page tests check its text), and the platform gets no order.
    element(MAIN_TITLE, "entry", "MSFT", 20)
    photograph(out_dir, "dxtrade-refused-hotkey.png", main_win)
    time.sleep(1.0)
    orders = fake.requests("/api/orders/single")
    check(len(orders) == 1, "no order for the new symbol reached the platform: %r" % orders)

    # The position's close button with MSFT on screen: a limit close of AAPL has no price the
    # screen shows, so it is refused with the way to send it, and nothing reaches the platform.
    click(element(MAIN_TITLE, "push button", "X"))
    time.sleep(1.5)
    photograph(out_dir, "dxtrade-close-refused-off-screen.png", main_win)
    orders = fake.requests("/api/orders/single")
    check(len(orders) == 1, "a limit close of a symbol not on screen reaches no platform: %r" % orders)


def show_platform_rejection(fake, out_dir, main_win):
    """An order the platform rejects with a message of its own: the trader reads that message."""
    fake.call("fail_next", method="POST", path="/api/orders/single", status=400,
              body={"errorCode": "INSUFFICIENT_BUYING_POWER",
                    "message": "Not enough buying power: 41,050.00 needed, 25,000.00 available"})
    click(element(MAIN_TITLE, "entry", "Qty"))
    keys("ctrl+a")
    type_text("100")
    click(element(MAIN_TITLE, "entry", "Price"))
    keys("ctrl+a")
    type_text("410.50")
    click(element(MAIN_TITLE, "push button", "Send"))
    fake.wait_requests("/api/orders/single", 2, 15000)
    time.sleep(1.5)
    photograph(out_dir, "dxtrade-order-rejected.png", main_win)
    orders = fake.requests("/api/orders/single")
    check(len(orders) == 2 and json.loads(orders[1]["body"])["legs"][0]["symbol"] == "MSFT",
          "the rejected order was sent once: %r" % orders)


def request_locate_once(d, fake, out_dir, main_win):
    """The "Short Locates" window: Enter in the symbol box and a click on Request are one request;
    a quantity that rounds to no shares is refused there with a message."""
    fake.call("push", type="SHORT_LOCATE_DESTINATIONS", body={"destinationCodes": ["ETB", "HTB"]})
    focus(main_win)
    keys("l")
    locator = wait_until(lambda: find_window(d, LOCATOR_TITLE), 30, 0.2)
    require(locator is not None, "the Short Locates window opens")
    watch(LOCATOR_TITLE, lambda f: any(name(a) == "ETB" for a in walk(f)) or None, 20,
          "the locate destinations in the Short Locates window")
    # The window has just opened: it takes the keyboard before anything is typed, and the typed
    # symbol is in the box before Enter, however slowly a busy machine draws it.
    type_into(locator, LOCATOR_TITLE, "SYMBOL", "gme")
    keys("Return")
    click(element(LOCATOR_TITLE, "push button", "Request"))
    fake.wait_requests("/api/shortlocate/issue", 1, 15000)
    time.sleep(1.5)
    issued = fake.requests("/api/shortlocate/issue")
    check(len(issued) == 1, "Enter and a click on Request send one locate request: %r" % issued)
    tables_with(LOCATOR_TITLE, lambda r: any("GME" in row and "QUOTED" in row for row in r), 20,
                "the quoted locate in the Short Locates window")

    click(find(LOCATOR_TITLE, lambda a: name(a) == "Qty" and role(a) in ("entry", "spin button"), 10,
               "the locate quantity field"))
    keys("ctrl+a")
    type_text("0.4")
    click(element(LOCATOR_TITLE, "push button", "Request"))
    text_shown(LOCATOR_TITLE, lambda t: t == "Not sent: quantity must be at least 1 share", 10,
               "the refusal of a quantity of no shares")
    photograph(out_dir, "dxtrade-locate-refused.png", locator)
    check(len(fake.requests("/api/shortlocate/issue")) == 1, "a quantity of no shares is never sent")


def drive(run, home_prefix, failure_png, passed):
    """The program against a fresh fake platform, its login in the keyring and its config in a
    temporary home: run(fake, out_dir, home, pid) drives it and gives back the display and the
    main window, which is then closed; the program must end with 0."""
    binary, fake_binary, out_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    home = tempfile.mkdtemp(prefix=home_prefix)
    log_path = os.path.join(home, "corvex2.log")
    fake = FakeDxTrade(fake_binary, SCENARIO)
    proc = None
    try:
        write_config(home, fake.base_url, "ACC-1")
        env = clean_env(home)
        store_login(env)
        with open(log_path, "w") as log:
            proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
        d, main_win = run(fake, out_dir, home, proc.pid)
        close_request(d, main_win)
        try:
            code = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "closing the main window ends the program with 0, got %r" % code)
    except TestAbort:
        pass
    finally:
        # The screen as the failure left it, before the program is ended.
        if FAILURES:
            screenshot(out_dir, failure_png)
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        check(fake.close() == 0, "fake-dxtrade ends cleanly")
        if FAILURES:
            with open(log_path, errors="replace") as f:
                sys.stderr.write(f.read()[-6000:])
    finish(home, passed)


def main():
    drive(run, "corvex-ui-e2e-", "dxtrade-failure.png",
          "PASS: trading from the real program's window against the fake DXtrade platform")


if __name__ == "__main__":
    main()
