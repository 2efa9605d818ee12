"""Pieces shared by the end-to-end tests: the fake peers as processes, a JSON-lines
process whose output is collected as it arrives, bounded waits and a failure list."""
import json
import os
import queue
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)
    return cond


def finish(home, passed):
    """Ends the test: the verdict, and the temporary home kept for a look after a failure."""
    if FAILURES:
        print("%d check(s) failed; files kept in %s" % (len(FAILURES), home), flush=True)
        sys.exit(1)
    shutil.rmtree(home, ignore_errors=True)
    print(passed, flush=True)


class TestAbort(Exception):
    """A step failed that later steps depend on."""


def require(cond, what):
    if not check(cond, what):
        raise TestAbort(what)


def wait_until(pred, timeout, interval=0.05):
    """Polls pred until it gives something true or the time runs out; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


class ScriptedFake:
    """A fake peer as a process: its address on the first line, then one JSON command a line on its
    standard input and one answer a line back."""

    def __init__(self, binary, scenario, name):
        self.name = name
        self.proc = subprocess.Popen([binary, "--scenario", json.dumps(scenario)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.answers = queue.Queue()
        first = self.proc.stdout.readline()
        if not first:
            raise TestAbort("%s did not start" % name)
        self.info = json.loads(first)
        self.port = self.info["port"]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                self.answers.put(json.loads(line))
        self.answers.put(None)

    def call(self, cmd, timeout=30, **args):
        self.proc.stdin.write(json.dumps(dict(args, cmd=cmd)) + "\n")
        self.proc.stdin.flush()
        try:
            answer = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise TestAbort("%s did not answer %s" % (self.name, cmd))
        if answer is None:
            raise TestAbort("%s ended during %s" % (self.name, cmd))
        return answer

    def close(self):
        """Ends the fake; its exit code (None when it had to be killed)."""
        if self.proc.poll() is None:
            try:
                self.call("quit", timeout=5)
                self.proc.wait(timeout=5)
            except (TestAbort, OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode


class FakeDxTrade(ScriptedFake):
    """fake-dxtrade: the platform's REST and WebSocket side."""

    def __init__(self, binary, scenario):
        super().__init__(binary, scenario, "fake-dxtrade")
        self.base_url = self.info["base_url"]

    def requests(self, path=None, headers=False):
        args = {"headers": headers}
        if path is not None:
            args["path"] = path
        return self.call("requests", **args)["requests"]

    def wait_requests(self, path, count=1, timeout_ms=10000):
        answer = self.call("wait_requests", timeout=timeout_ms / 1000 + 10, path=path, count=count,
                           timeout_ms=timeout_ms)
        check(answer["ok"], answer.get("error", ""))
        return answer["requests"]


class JsonLines:
    """A process whose standard output is JSON lines, read on a thread into one growing list."""

    def __init__(self, argv, env, stdin=subprocess.PIPE):
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        self.lines = []
        self.stderr = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            if not line.strip():
                continue
            try:
                item = json.loads(line)
            except ValueError:
                item = {"unparsed": line}
            with self.cond:
                self.lines.append(item)
                self.cond.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            with self.cond:
                self.stderr.append(line)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, pred, timeout, start=0):
        """The first line from `start` on for which pred holds, or None when the time runs out."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for item in self.lines[start:]:
                    if pred(item):
                        return item
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def since(self, start, pred=lambda item: True):
        with self.cond:
            return [item for item in self.lines[start:] if pred(item)]

    def stderr_text(self):
        with self.cond:
            return "".join(self.stderr)

    def stop(self, timeout=10):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


class Headless:
    """corvex2-headless: one command a line in, replies and events as JSON lines out."""

    def __init__(self, argv, env):
        self.io = JsonLines(argv, env)

    def send(self, line):
        self.io.proc.stdin.write(json.dumps(line) + "\n")
        self.io.proc.stdin.flush()

    def command(self, name, args=None, timeout=30):
        """Runs one command; returns (reply, mark before it) so events can be looked up from there."""
        start = self.io.mark()
        self.send({"cmd": name, "args": args or {}})
        reply = self.io.wait_for(lambda r: r.get("reply") == name, timeout, start)
        require(reply is not None, "%s was not answered within %d s" % (name, timeout))
        return reply, start

    def event(self, name, start, pred=lambda payload: True, timeout=10):
        item = self.io.wait_for(lambda r: r.get("event") == name and pred(r.get("payload")), timeout, start)
        return item["payload"] if item else None

    def events(self, name, start):
        return [r["payload"] for r in self.io.since(start, lambda r: r.get("event") == name)]


def clean_env(home, **extra):
    """An environment whose configuration, data and older-config folders all live under `home`."""
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPDATA", "CORVEX_DEBUG"):
        env.pop(var, None)
    env.update(extra)
    return env


def write_config(home, base_url, account_id, allow_live=False):
    """The user's own config.toml, as short as a user would write it: everything else defaults."""
    folder = os.path.join(home, ".config", "corvex2")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "config.toml")
    with open(path, "w") as f:
        f.write('[broker]\nbroker_type = "dxtrade"\nbase_url = "%s"\n\n' % base_url)
        f.write('[account]\nid = "%s"\nallow_live = %s\n\n' % (account_id, "true" if allow_live else "false"))
        f.write('[l2]\nmarket_data_source = "broker"\n')
    os.chmod(path, 0o600)
    return path


def order_rows(home):
    """Rows of the order log, oldest write first; empty while the file does not exist."""
    path = os.path.join(home, ".config", "corvex2", "orders.db")
    if not os.path.exists(path):
        return []
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
    try:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute("SELECT * FROM orders ORDER BY id")]
    except sqlite3.Error:
        return []
    finally:
        db.close()


def query_of(request):
    """A recorded request's query as a dict (the values are sent unescaped)."""
    out = {}
    for pair in request["query"].split("&"):
        if pair:
            key, _, value = pair.partition("=")
            out[key] = value
    return out


def web_processes(parent):
    """The program's WebKitWebProcess children, oldest first."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if name.startswith("WebKitWebProces") and int(fields[1]) == parent:
            found.append((int(fields[19]), int(entry)))
    return [pid for _, pid in sorted(found)]
