#!/usr/bin/env bash
# The overview grid as assistive technology sees it: the real window on a
# private session bus and a virtual display, read and driven over AT-SPI by
# overview_a11y.py.
#   run_overview_a11y.sh PATH_TO_TUNDREL
# A machine that cannot give an accessibility bus fails the test, with the
# reason: scripts/install-deps installs everything it needs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
app="${1:?usage: run_overview_a11y.sh PATH_TO_TUNDREL}"
en_json="$here/../../../src/app_gui/translations/en.json"
# pyatspi comes from Debian's packages, so Debian's interpreter, whatever
# python3 is first on PATH.
python=/usr/bin/python3
fail() {
  echo "overview-a11y: FAILED: $*" >&2
  exit 1
}

[ -x "$app" ] || fail "no application at $app"
for tool in dbus-run-session Xvfb xdotool; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps installs it)"
done
[ -x "$python" ] || fail "$python is missing"
"$python" -c 'import pyatspi' 2>/dev/null || fail "$python cannot import pyatspi (Debian package python3-pyatspi)"
[ -f /usr/share/dbus-1/services/org.a11y.Bus.service ] ||
  fail "no accessibility bus launcher is known to D-Bus (Debian package at-spi2-core)"

tmp="$(mktemp -d)"
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Nothing of the caller's desktop: its buses, its display, its settings.
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY NO_AT_BRIDGE QT_ACCESSIBILITY
export XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/xdg-config" XDG_CACHE_HOME="$tmp/xdg-cache" \
  XDG_DATA_HOME="$tmp/xdg-data"
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$python" "$here/overview_a11y.py" prepare "$tmp"

# The server picks a free display itself and writes its number once it
# accepts clients: guessing a free number races with other virtual displays on
# the machine. Without -noreset it resets whenever its last client leaves and
# refuses the window if it connects just then. A new display puts the pointer
# in the middle of the screen; on a screen this large that is beside the
# window, so no cell is hovered.
Xvfb -displayfd 3 -noreset -screen 0 2800x2000x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 1 200); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || fail "the virtual display did not start: $(cat "$tmp/xvfb.log")"
  sleep 0.1
done
[ -s "$tmp/display" ] || fail "the virtual display did not start within 20 s"
display=":$(head -n 1 "$tmp/display")"

# Only the window gets the display: the bus daemons find each other through
# the session bus alone, the way the window has to find them. What the
# daemons say is kept aside and shown only when the test fails.
status=0
dbus-run-session -- sh -c 'exec "$@" >&3 2>&4' run "$python" "$here/overview_a11y.py" run "$tmp" "$app" "$en_json" \
  "$display" 3>&1 4>&2 >"$tmp/bus.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "overview-a11y: the bus daemons said:" >&2
  cat "$tmp/bus.log" >&2
fi
exit "$status"
