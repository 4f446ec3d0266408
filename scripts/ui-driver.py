#!/usr/bin/python3
"""Drives a running Talvex from outside through the accessibility bus (AT-SPI), the way a screen
reader would: widgets are found by their role and visible text, so the screenshots script does not
depend on pixel positions.

  ui-driver.py click TEXT    click the button or table cell showing TEXT with the mouse

It waits up to ten seconds for the widget to be on screen."""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TIMEOUT = 10.0


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def walk(node):
    """Every node under `node` that is on screen, depth first."""
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is None or not showing(child):
            continue
        yield child
        yield from walk(child)


def find(match):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for node in walk(app):
            if match(node):
                return node
    return None


def wait_for(match, what):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        node = find(match)
        if node is not None:
            return node
        time.sleep(0.2)
    sys.exit(f"ui-driver: no {what} on screen")


# What the script clicks: buttons (Qt shows a checkable one, like the sidebar's, as a check box)
# and table cells. Labels are left out, so that a name shown twice (a target in the table and
# in the status bar) still finds the one meant.
CLICKABLE = (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.CHECK_BOX,
             Atspi.Role.TABLE_CELL)


def click(text):
    """A real mouse click in the middle of the widget, as a user makes it: the accessibility
    actions of a checkable button only toggle it, without the click its owner listens to."""
    node = wait_for(lambda n: n.get_role() in CLICKABLE and n.get_name() == text,
                    f'button or cell "{text}"')
    box = node.get_extents(Atspi.CoordType.SCREEN)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
    # Let the program handle the click before the next command looks at the screen.
    time.sleep(0.5)


def main(argv):
    if len(argv) != 3 or argv[1] != "click":
        sys.exit(__doc__)
    click(argv[2])


if __name__ == "__main__":
    main(sys.argv)
