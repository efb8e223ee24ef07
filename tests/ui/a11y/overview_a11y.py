#!/usr/bin/python3
"""The overview grid as a screen reader meets it: the real window, read and
driven over AT-SPI only.

  overview_a11y.py prepare ROOT
      Writes a config root and a data root under ROOT: one dataset of a few
      boxes and records, and a configuration that opens it in English.
  overview_a11y.py run ROOT APP EN_JSON DISPLAY
      Inside a session bus: starts APP on ROOT and DISPLAY, checks the grid
      through the accessibility bus and stops APP again. EN_JSON is the
      English translation file, for the texts the window shows.

Runs under Debian's /usr/bin/python3, where pyatspi lives.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time

DEADLINE_S = 20.0
POLL_S = 0.1

# The dataset: three boxes of 3 x 4, positions shown as a row letter and a
# column number (so a cell that says "2" for "A2" is caught). Box 1 holds
# records in its second and last slots and one in the middle; box 3 is empty.
# Record ids are never box numbers, so a name's box and id cannot be mixed up.
ROWS, COLS = 3, 4
BOXES = [1, 2, 3]
DISPLAY_KEY = "sample"
# (id, box, position, sample)
RECORDS = [
    (101, 1, 2, "HeLa"),
    (102, 1, 7, "Jurkat"),
    (103, 1, 12, "HeLa"),
    (105, 2, 1, "Jurkat"),
]
# A keyword only the Jurkat records match.
SEARCH_KEYWORD = "jurkat"


class Failure(Exception):
    pass


def position_display(position):
    row, col = divmod(position - 1, COLS)
    return f"{chr(ord('A') + row)}{col + 1}"


def active_records(box):
    return {pos: (rid, sample) for rid, b, pos, sample in RECORDS if b == box}


# ---------------------------------------------------------------------------
# prepare


def write_fixture(root):
    config_root = os.path.join(root, "config")
    data_root = os.path.join(root, "data")
    dataset_dir = os.path.join(data_root, "inventories", "a11y")
    os.makedirs(os.path.join(config_root, "Tundrel"), exist_ok=True)
    os.makedirs(dataset_dir, exist_ok=True)
    yaml_path = os.path.join(dataset_dir, "inventory.yaml")

    lines = [
        "meta:",
        "  version: '1.0'",
        "  box_layout:",
        f"    rows: {ROWS}",
        f"    cols: {COLS}",
        f"    box_count: {len(BOXES)}",
        "    box_numbers:",
        *[f"    - {b}" for b in BOXES],
        "    indexing: alphanumeric",
        "  custom_fields:",
        f"  - key: {DISPLAY_KEY}",
        "    label: Sample",
        "    type: str",
        f"  display_key: {DISPLAY_KEY}",
        f"  color_key: {DISPLAY_KEY}",
        "inventory:",
    ]
    for rid, box, pos, sample in RECORDS:
        lines += [
            f"- id: {rid}",
            f"  box: {box}",
            f"  position: {pos}",
            f"  {DISPLAY_KEY}: {sample}",
            "  note: ''",
            "  stored_at: '2024-01-02'",
        ]
    with open(yaml_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")

    with open(os.path.join(config_root, "Tundrel", "config.yaml"), "w", encoding="utf-8") as f:
        f.write(f"data_root: {json.dumps(data_root)}\n")
        f.write(f"yaml_path: {json.dumps(yaml_path)}\n")
        f.write("language: en\n")


# ---------------------------------------------------------------------------
# the accessibility bus


def check_accessibility_bus():
    """Fails with the reason when the session cannot give an AT-SPI bus."""
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise Failure("no session bus: DBUS_SESSION_BUS_ADDRESS is not set")
    from gi.repository import Gio, GLib

    try:
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        reply = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                              GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NONE, int(DEADLINE_S * 1000), None)
    except GLib.Error as e:
        raise Failure(f"the session bus gives no accessibility bus (org.a11y.Bus): {e.message}")
    address = reply.unpack()[0]
    if not address:
        raise Failure("the accessibility bus launcher answered with an empty address")
    return address


# ---------------------------------------------------------------------------
# reading the tree

pyatspi = None


def role(acc):
    return acc.getRole()


def name(acc):
    return acc.name or ""


def states(acc):
    return acc.getState()


def showing(acc):
    st = states(acc)
    return st.contains(pyatspi.STATE_SHOWING) and st.contains(pyatspi.STATE_VISIBLE)


def children(acc):
    out = []
    for i in range(acc.childCount):
        c = acc.getChildAtIndex(i)
        if c is not None:
            out.append(c)
    return out


def walk(acc):
    stack = [acc]
    while stack:
        a = stack.pop()
        yield a
        stack.extend(reversed(children(a)))


def describe(acc):
    return f"[{acc.getRoleName()}] {name(acc)!r}"


def fresh(acc):
    # What the client cached may lag behind the window; every poll reads anew.
    acc.clearCache()
    return acc


def poll(what, probe, deadline_s=DEADLINE_S):
    """Calls probe() until it gives a true value or the deadline passes; the
    failure tells what was last seen."""
    end = time.monotonic() + deadline_s
    last = None
    while True:
        try:
            result, last = probe()
        except Failure:
            raise
        except Exception as e:  # a widget may vanish between two calls
            result, last = None, f"{type(e).__name__}: {e}"
        if result:
            return result
        if time.monotonic() > end:
            raise Failure(f"{what} (within {deadline_s:.0f} s); last seen: {last}")
        time.sleep(POLL_S)


# ---------------------------------------------------------------------------
# the checks


class Window:
    def __init__(self, app_acc, texts):
        self.app = app_acc
        self.texts = texts

    def t(self, key, **values):
        node = self.texts
        for part in key.split("."):
            if not isinstance(node, dict) or part not in node:
                raise Failure(f"no English text for {key}")
            node = node[part]
        for k, v in values.items():
            node = node.replace("{" + k + "}", str(v))
        return node

    def tree(self):
        return list(walk(fresh(self.app)))

    def frame(self):
        frames = [c for c in children(fresh(self.app)) if role(c) == pyatspi.ROLE_FRAME]
        return frames[0] if frames else None


def find_application(proc):
    pid = proc.pid

    def probe():
        if proc.poll() is not None:
            raise Failure("the application exited before its window was seen")
        desktop = fresh(pyatspi.Registry.getDesktop(0))
        seen = []
        for app in children(desktop):
            seen.append(f"{name(app)!r} pid {app.get_process_id()}")
            if app.get_process_id() == pid and app.childCount > 0:
                return app, None
        return None, "applications on the bus: " + (", ".join(seen) or "none")

    try:
        return poll(f"the window of process {pid} shows up on the accessibility bus", probe)
    except Failure as e:
        raise Failure(f"{e}\n{bus_report(pid)}")


def bus_report(pid):
    """Who is on the accessibility bus, read past pyatspi: tells a window that
    never connected from one the registry does not list."""
    from gi.repository import Gio, GLib

    try:
        bus = Gio.DBusConnection.new_for_address_sync(
            check_accessibility_bus(),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

        def call(dest, path, iface, method, args, reply):
            return bus.call_sync(dest, path, iface, method, args, GLib.VariantType.new(reply),
                                 Gio.DBusCallFlags.NONE, 5000, None).unpack()

        pids = {}
        for n in call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", None,
                      "(as)")[0]:
            if n.startswith(":"):
                pids[n] = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", GLib.Variant("(s)", (n,)), "(u)")[0]
        listed = call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                      "GetChildren", None, "(a(so))")[0]
        ours = [n for n, p in pids.items() if p == pid]
        return (f"accessibility bus: the window's connections {ours or 'none'}; "
                f"the registry lists {[(n, pids.get(n)) for n, _ in listed]}")
    except Exception as e:
        return f"accessibility bus: cannot be read ({e})"


def check_top_bar(win):
    """The plumbing: the frame and its named top-bar buttons are readable."""
    wanted = [win.t(k) for k in ("main.new", "main.auditLog", "main.help", "main.settings")]

    def probe():
        buttons = {name(a) for a in win.tree() if role(a) == pyatspi.ROLE_PUSH_BUTTON}
        missing = [w for w in wanted if w not in buttons]
        return (not missing), f"missing top-bar buttons {missing}"

    poll("the window's top-bar buttons are push buttons with their names", probe)


def cells_of(card):
    return [c for c in walk(card) if role(c) == pyatspi.ROLE_PUSH_BUTTON and showing(c)]


def box_cards(nodes):
    """Showing panels that hold push buttons: the box cards, in tree order."""
    return [a for a in nodes if role(a) == pyatspi.ROLE_PANEL and showing(a) and cells_of(a)]


def card_of_box(cards, box):
    token = re.compile(rf"(?<![\w]){box}(?![\w])")
    for card in cards:
        if token.search(name(card)):
            return card
    return None


def wait_for_grid(win):
    def probe():
        cards = box_cards(win.tree())
        full = [c for c in cards if len(cells_of(c)) >= ROWS * COLS]
        if len(full) >= len(BOXES):
            return cards, None
        return None, f"{len(cards)} box cards: " + ", ".join(f"{describe(c)} with {len(cells_of(c))} cells"
                                                             for c in cards)

    return poll(f"the overview shows {len(BOXES)} box cards of {ROWS * COLS} cells", probe)


def has_token(text, token):
    return re.search(rf"(?<![\w]){re.escape(token)}(?![\w])", text) is not None


def check_cards_and_cells(cards):
    """Every card names its box; every cell of box 1 is a push button that
    takes focus and says its box, its position and what it holds."""
    for box in BOXES:
        if card_of_box(cards, box) is None:
            raise Failure(f"no box card names box {box}; cards: " + ", ".join(describe(c) for c in cards))
    cells = cells_of(card_of_box(cards, 1))
    names = [name(c) for c in cells]
    if len(cells) != ROWS * COLS:
        raise Failure(f"box 1 shows {len(cells)} cells, not {ROWS * COLS}: {names}")
    if len(set(names)) != len(names):
        raise Failure(f"two cells of box 1 share a name: {names}")
    empty_word = "empty"
    labels = {sample for *_, sample in RECORDS}
    records = active_records(1)
    by_position = {}
    for cell, text in zip(cells, names):
        found = [p for p in range(1, ROWS * COLS + 1) if has_token(text, position_display(p))]
        if len(found) != 1:
            raise Failure(f"cell {text!r} of box 1 does not name exactly one position in display form")
        by_position[found[0]] = (cell, text)
    for pos in range(1, ROWS * COLS + 1):
        if pos not in by_position:
            raise Failure(f"no cell of box 1 is named for position {position_display(pos)}")
        cell, text = by_position[pos]
        where = f"cell {position_display(pos)} of box 1 ({text!r})"
        if not has_token(text, "1"):
            raise Failure(f"{where} does not name its box")
        if not states(cell).contains(pyatspi.STATE_FOCUSABLE):
            raise Failure(f"{where} cannot take the keyboard focus")
        if pos in records:
            rid, sample = records[pos]
            at = text.find(str(rid))
            if not has_token(text, str(rid)) or text.find(sample, at) < 0:
                raise Failure(f"{where} does not give record {rid} with its label {sample!r}")
            if empty_word in text.lower():
                raise Failure(f"{where} holds record {rid} but is called empty")
        else:
            if empty_word not in text.lower():
                raise Failure(f"{where} is empty but its name does not say so")
            leaked = [s for s in labels if s in text] + [str(rid) for rid, *_ in RECORDS if has_token(text, str(rid))]
            if leaked:
                raise Failure(f"{where} is empty but its name mentions {leaked}")
    return by_position


def check_control_names(win):
    """The zoom buttons and the filter toggle are there by their names."""
    nodes = win.tree()
    # A checkable tool button (the filter toggle) is a check box to AT-SPI.
    kinds = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX)
    buttons = {name(a): a for a in nodes if role(a) in kinds}
    for key in ("overview.zoomIn", "overview.zoomOut", "overview.fitOneBox", "overview.fitAllBoxes",
                "overview.moreFilters"):
        text = win.t(key)
        if text not in buttons:
            raise Failure(f"no button is named {text!r}; buttons: {sorted(buttons)}")
        if not showing(buttons[text]):
            raise Failure(f"the button named {text!r} is not showing")


def search_field(win, card):
    """The showing text field nearest above the grid: the panel's search."""
    node = card
    while node is not None:
        fields = [a for a in walk(node) if role(a) in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY) and showing(a)]
        if fields:
            return fields[0]
        node = node.parent
    raise Failure("no text field shows above the box cards")


def status_bar(win):
    # Found once: a message stays for two seconds, a walk of the whole tree
    # for every look could take a good part of that on a busy machine.
    frame = win.frame()
    bars = [c for c in children(frame) if role(c) == pyatspi.ROLE_STATUS_BAR] if frame else []
    if not bars:
        raise Failure("the window has no status bar")
    return bars[0]


def press(cell):
    action = cell.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for i, n in enumerate(names):
        if n.lower() in ("press", "click", "activate"):
            if not action.doAction(i):
                raise Failure(f"the press action of {describe(cell)} was refused")
            return
    raise Failure(f"{describe(cell)} offers no press action (actions: {names})")


def check_press_prefills_takeout(win, cells):
    pos, (rid, _) = sorted(active_records(1).items())[0]
    cell, text = cells[pos]
    expected = win.t("overview.prefillTakeoutAuto", id=rid)
    bar = status_bar(win)
    press(cell)
    poll(f"pressing {text!r} puts {expected!r} on the status bar",
         lambda: ((t := name(fresh(bar))) == expected, t))


def check_search_hides_non_matching(win, cards, cells):
    field = search_field(win, card_of_box(cards, 1))
    if not name(field).strip():
        raise Failure(f"the search field has no accessible name: {describe(field)}")
    field.queryEditableText().setTextContents(SEARCH_KEYWORD)
    poll(f"the search field takes {SEARCH_KEYWORD!r}",
         lambda: ((t := fresh(field).queryText().getText(0, -1)) == SEARCH_KEYWORD, t))

    records = active_records(1)
    matching = [p for p, (_, s) in records.items() if SEARCH_KEYWORD in s.lower()]
    other = [p for p, (_, s) in records.items() if SEARCH_KEYWORD not in s.lower()]
    empty = [p for p in range(1, ROWS * COLS + 1) if p not in records]

    def still_showing(pos):
        cell = cells[pos][0]
        try:
            return showing(fresh(cell))
        except Exception:  # gone from the tree: not showing either
            return False

    def probe():
        shown = [position_display(p) for p in other + empty if still_showing(p)]
        return (not shown), f"still showing: {shown}"

    poll(f"typing {SEARCH_KEYWORD!r} hides the cells that do not match", probe)
    lost = [position_display(p) for p in matching if not still_showing(p)]
    if lost:
        raise Failure(f"typing {SEARCH_KEYWORD!r} also hid the matching cells {lost}")


def centre(cell):
    ext = fresh(cell).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return ext.x + ext.width // 2, ext.y + ext.height // 2


def mouse(display, *args):
    subprocess.run(["xdotool", *[str(a) for a in args]], env=dict(os.environ, DISPLAY=display), check=True, timeout=10)


def check_drag_stages_move(win, cells, display):
    """A real mouse holds a tube and drops it on an empty slot of its box: the
    move is staged, the status bar says so, and both cells tell of it."""
    records = active_records(1)
    source_pos, (rid, _) = sorted(records.items())[0]
    target_pos = next(p for p in range(1, ROWS * COLS + 1) if p not in records)
    source, target = cells[source_pos][0], cells[target_pos][0]
    (sx, sy), (tx, ty) = centre(source), centre(target)
    mouse(display, "mousemove", sx, sy)
    time.sleep(0.2)
    mouse(display, "mousedown", 1)
    time.sleep(0.9)  # the hold that arms a drag: at least 500 ms
    steps = 8
    for i in range(1, steps + 1):
        mouse(display, "mousemove", sx + (tx - sx) * i // steps, sy + (ty - sy) * i // steps)
        time.sleep(0.05)
    time.sleep(0.2)
    mouse(display, "mouseup", 1)
    expected = win.t("overview.moveAdded", id=rid, from_box=1, from_pos=position_display(source_pos), to_box=1,
                     to_pos=position_display(target_pos))
    bar = status_bar(win)
    poll(f"dropping record {rid} on {position_display(target_pos)} puts {expected!r} on the status bar",
         lambda: ((t := name(fresh(bar))) == expected, t))
    told = {cell_pos: win.t("overview.cellAccessibleMarker", badge=badge)
            for cell_pos, badge in ((source_pos, "M1F"), (target_pos, "M1T"))}

    def probe():
        missing = [position_display(p) for p, text in told.items()
                   if text not in (fresh(cells[p][0]).description or "")]
        return (not missing), f"no staged move told on {missing}"

    poll("both cells of the staged move tell of it", probe)


# ---------------------------------------------------------------------------
# run


def start_app(root, app, display):
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "TUNDREL_CONFIG_ROOT": os.path.join(root, "config"),
        "XDG_CONFIG_HOME": os.path.join(root, "xdg-config"),
        "XDG_CACHE_HOME": os.path.join(root, "xdg-cache"),
        "XDG_DATA_HOME": os.path.join(root, "xdg-data"),
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
    })
    env.pop("TUNDREL_DATA_ROOT", None)
    log = open(os.path.join(root, "app.log"), "wb")
    proc = subprocess.Popen([app], env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return proc


def stop_app(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def app_log(root):
    try:
        with open(os.path.join(root, "app.log"), encoding="utf-8", errors="replace") as f:
            return f.read()[-4000:]
    except OSError:
        return ""


def run(root, app, en_json, display):
    global pyatspi
    check_accessibility_bus()
    import pyatspi as module
    pyatspi = module
    with open(en_json, encoding="utf-8") as f:
        texts = json.load(f)

    proc = start_app(root, app, display)
    step = "finding the window"
    try:
        win = Window(find_application(proc), texts)
        step = "the top bar"
        check_top_bar(win)
        step = "the grid"
        cards = wait_for_grid(win)
        cells = check_cards_and_cells(cards)
        check_control_names(win)
        step = "pressing a cell"
        check_press_prefills_takeout(win, cells)
        step = "dragging a tube to an empty slot"
        check_drag_stages_move(win, cells, display)
        step = "searching"
        check_search_hides_non_matching(win, cards, cells)
        if proc.poll() is not None:
            raise Failure("the application exited during the checks")
    except Failure as e:
        if proc.poll() is not None:
            raise Failure(f"{e}\nthe application exited with status {proc.returncode}; its output:\n{app_log(root)}")
        raise Failure(f"{step}: {e}")
    finally:
        stop_app(proc)


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "prepare":
            write_fixture(argv[2])
        elif len(argv) == 6 and argv[1] == "run":
            run(argv[2], argv[3], argv[4], argv[5])
            print("overview-a11y: all checks passed")
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Failure as e:
        print(f"overview-a11y: FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
