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
for tool in dbus-run-session xvfb-run xauth Xvfb; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps installs it)"
done
[ -x "$python" ] || fail "$python is missing"
"$python" -c 'import pyatspi' 2>/dev/null || fail "$python cannot import pyatspi (Debian package python3-pyatspi)"
[ -f /usr/share/dbus-1/services/org.a11y.Bus.service ] ||
  fail "no accessibility bus launcher is known to D-Bus (Debian package at-spi2-core)"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Nothing of the caller's desktop: its buses, its display, its settings.
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY NO_AT_BRIDGE QT_ACCESSIBILITY
export XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/xdg-config" XDG_CACHE_HOME="$tmp/xdg-cache" \
  XDG_DATA_HOME="$tmp/xdg-data"
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$python" "$here/overview_a11y.py" prepare "$tmp"
# A new display puts the pointer in the middle of the screen; on a screen this
# large that is beside the window, so no cell is hovered (and magnified).
xvfb-run -a -s "-screen 0 2800x2000x24" \
  dbus-run-session -- "$python" "$here/overview_a11y.py" run "$tmp" "$app" "$en_json"
