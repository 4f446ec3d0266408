#!/usr/bin/python3
"""Drives a running Talvex from outside through the accessibility bus (AT-SPI), the way a screen
reader would: widgets are found by their role and visible text, so the screenshots script does not
depend on pixel positions.

  ui-driver.py press TEXT    press the button showing TEXT
  ui-driver.py click TEXT    click the middle of the widget showing TEXT (a table cell, say) with
                             the mouse, through xdotool

Each command waits up to ten seconds for its widget."""
import subprocess
import sys
import time
import warnings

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


def role_and_name(role, text):
    return lambda n: n.get_role() == role and n.get_name() == text


def press(text):
    node = wait_for(role_and_name(Atspi.Role.PUSH_BUTTON, text), f'button "{text}"')
    with warnings.catch_warnings():
        # Its successor is newer than Debian 12's libatspi.
        warnings.simplefilter("ignore", DeprecationWarning)
        names = [node.get_action_name(i) for i in range(node.get_n_actions())]
    node.do_action(names.index("Press") if "Press" in names else 0)


def click(text):
    node = wait_for(lambda n: n.get_name() == text, f'"{text}"')
    box = node.get_extents(Atspi.CoordType.SCREEN)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def main(argv):
    commands = {"press": press, "click": click}
    if len(argv) != 3 or argv[1] not in commands:
        sys.exit(__doc__)
    commands[argv[1]](argv[2])


if __name__ == "__main__":
    main(sys.argv)
