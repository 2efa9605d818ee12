#!/bin/sh
# Runs a test command against a real Secret Service of its own: a private D-Bus session bus with a
# gnome-keyring daemon whose keyring lives in a temporary folder, so the tests never see (or touch)
# the user's own keyring and also run where there is no desktop session (CI, root, no display).
#
#   run_with_keyring.sh TEST-BINARY [ARGS...]
#
# Sets CORVEX_KEYRING_TEST=1 for the command, which is how the Secret Service tests know they may run.
# Exits 77 (CTest's skip code) with a reason only when the daemon cannot be started at all.
set -u

skip() {
  echo "run_with_keyring: SKIPPED: $*" >&2
  exit 77
}

command -v dbus-run-session >/dev/null 2>&1 || skip "dbus-run-session is not installed (package dbus)"
command -v dbus-send >/dev/null 2>&1 || skip "dbus-send is not installed (package dbus)"
command -v gnome-keyring-daemon >/dev/null 2>&1 || skip "gnome-keyring-daemon is not installed (package gnome-keyring)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvex-keyring.XXXXXX") || skip "cannot create a temporary folder"
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/runtime"
chmod 700 "$scratch/runtime"

# Nothing of the caller's desktop may leak in: the tests must talk to this daemon only.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_RUNTIME_DIR="$scratch/runtime" CORVEX_KEYRING_TEST=1

# Inside the private bus: start the daemon in the foreground (so that it is ours to stop, even
# when the tests end before it has finished starting), unlock (creating) the login keyring with a
# throw-away password so that storing never needs an interactive prompt (an empty password would
# make the daemon ask through a prompter, which cannot work without a display), wait at most 10 s
# for it to own the Secret Service name, run the command, stop the daemon.
inner='
  log="$XDG_RUNTIME_DIR/daemon.log"
  printf "%s" corvex-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
  daemon=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
      cat "$log" >&2
      kill "$daemon" 2>/dev/null
      wait "$daemon" 2>/dev/null
      exit 77
    fi
    sleep 0.1
  done
  "$@"
  status=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit "$status"
'
dbus-run-session -- sh -c "$inner" run_with_keyring "$@" 2>&1
status=$?
if [ "$status" -eq 77 ]; then
  skip "gnome-keyring-daemon could not be started on a private session bus"
fi
exit "$status"
