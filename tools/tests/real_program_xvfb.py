#!/usr/bin/python3
"""The real program under a virtual display, driven the way a user drives it.

Run inside xvfb-run: real_program_xvfb.py CORVEX2_BINARY OUTPUT_DIR

Checks: the first line on standard output is the start message without colour codes; the main
window's title becomes the versioned title (page loaded, bridge and events working); the "t" key
opens the "Positions & Orders" panel, its close button hides it and "t" shows the same window
again; when the main window's web process is killed the program logs an ERROR, loads the page
again and the page answers keys once more; closing the main window ends the process with code 0.
Screenshots land in OUTPUT_DIR.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

# The helpers next to this script are imported from the source tree, which must stay clean.
sys.dont_write_bytecode = True

from Xlib import display  # noqa: E402

from e2e_support import web_processes  # noqa: E402
from x_windows import close_request, find_window, screenshot  # noqa: E402

TITLE = "Corvex2 v0.1.1370 (dafbd0cd-dirty)"
START = "Starting corvex2 v0.1.1370 (dafbd0cd-dirty)"


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def wait_for(pred, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    fail("timed out waiting for " + what)


class Output:
    """Standard output, read on a thread as it comes."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def having(self, *parts):
        """The lines holding every part, compared without regard to case."""
        with self.lock:
            return [line for line in self.lines if all(p.lower() in line.lower() for p in parts)]


def press(w, key):
    subprocess.run(["xdotool", "windowfocus", "--sync", str(w.id)], check=False)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)


def main():
    binary, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    home = tempfile.mkdtemp(prefix="corvex-xvfb-")
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPDATA", "CORVEX_DEBUG"):
        env.pop(var, None)
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline().rstrip("\n")
        out = Output(proc.stdout)
        if "\x1b[" in first:
            fail("colour codes with NO_COLOR=1: " + repr(first))
        if not first.endswith(START) or " INFO " not in first.upper().replace("INFO ", " INFO ", 1):
            fail("first standard-output line is not the start message: " + repr(first))

        d = display.Display()
        main_win = wait_for(lambda: find_window(d, TITLE), 60, "the main window's versioned title")
        time.sleep(1.0)
        screenshot(out_dir, "main-window.png")

        # The hotkey overview greets the user at start; any key dismisses it.
        press(main_win, "space")
        time.sleep(0.5)
        # A first start has no broker login: "c" tries to connect and the error shows in the
        # toolbar (a screenshot to look at; the page tests check its layout).
        press(main_win, "c")
        time.sleep(3.0)
        screenshot(out_dir, "first-start-connect-error.png")
        press(main_win, "t")
        panel = wait_for(lambda: find_window(d, "Positions & Orders"), 30, "the Positions & Orders panel")
        close_request(d, panel)
        wait_for(lambda: find_window(d, "Positions & Orders") is None, 15, "the panel to hide on its close button")
        if find_window(d, "Positions & Orders", viewable=False) is None:
            fail("the panel was destroyed instead of hidden")
        # The page hears of the close through an event; a key that comes before it (a loaded
        # machine) only closes the hidden panel once more, and a second press shows it, as it
        # would for a user.
        press(main_win, "t")
        end = time.time() + 10
        while time.time() < end and find_window(d, "Positions & Orders") is None:
            time.sleep(0.2)
        if find_window(d, "Positions & Orders") is None:
            press(main_win, "t")
        again = wait_for(lambda: find_window(d, "Positions & Orders"), 30, "the panel to show again")
        if again.id != panel.id:
            fail("reopening made a new panel window instead of showing the loaded one")
        time.sleep(1.0)
        screenshot(out_dir, "main-with-panel.png")

        # The main window's page dies (its web process killed, as the kernel's memory killer or a
        # crash would end it) while the program runs on: the shell says so at ERROR and loads the
        # page again, and the new page handles keys and commands: "t" shows the hidden panel.
        close_request(d, again)
        wait_for(lambda: find_window(d, "Positions & Orders") is None, 15, "the panel to hide again")
        pages = wait_for(lambda: web_processes(proc.pid), 30, "the pages' web processes")
        os.kill(pages[0], signal.SIGKILL)
        logged = wait_for(lambda: out.having(" ERROR ", "window main", "web process"), 30,
                          "an ERROR line about the main window's page")
        if "crashed" not in logged[0]:
            fail("the ERROR line does not say what happened: " + logged[0])
        wait_for(lambda: out.having("window main", "page is back"), 60, "the main window's page to come back")
        if proc.poll() is not None:
            fail("the program ended with its page")
        time.sleep(1.0)
        screenshot(out_dir, "main-after-page-reload.png")
        press(main_win, "space")
        time.sleep(0.5)
        press(main_win, "t")
        back = wait_for(lambda: find_window(d, "Positions & Orders"), 30, "the reloaded page to open the panel")
        if back.id != panel.id:
            fail("the reloaded page made a new panel window")

        close_request(d, main_win)
        try:
            code = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("closing the main window did not end the process")
        if code != 0:
            fail("exit code %d after closing the main window" % code)
    finally:
        if proc.poll() is None:
            proc.kill()
        err = proc.stderr.read() if proc.stderr else ""
        if err:
            sys.stderr.write(err[-4000:])
    print("PASS: real program under Xvfb", flush=True)


if __name__ == "__main__":
    main()
