#!/usr/bin/python3
"""Drives a running Talvex from outside through the accessibility bus (AT-SPI), the way a screen
reader would: widgets are found by their role and visible text, so the screenshots script does not
depend on pixel positions.

  ui-driver.py click TEXT    click the button or table cell showing TEXT with the mouse,
                             scrolling it into view first
  ui-driver.py show TEXT     scroll the widget showing TEXT to the top of its scroll area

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


def box(node):
    e = node.get_extents(Atspi.CoordType.SCREEN)
    return e.x, e.y, e.width, e.height


def descendants(node, depth):
    if depth == 0:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child
            yield from descendants(child, depth - 1)


def scroll_area(node):
    """The viewport of the nearest scroll area around `node`, and its vertical scroll bar. Qt
    reports widgets scrolled out of view as showing, so the script goes by geometry: the
    viewport is the ancestor beside which a vertical scroll bar of the same height stands."""
    parent = node.get_parent()
    while parent is not None and parent.get_role() != Atspi.Role.APPLICATION:
        _, py, _, ph = box(parent)
        area = parent.get_parent()
        for candidate in descendants(area, 3) if area is not None else ():
            _, by, bw, bh = box(candidate)
            if (candidate.get_role() == Atspi.Role.SCROLL_BAR and showing(candidate)
                    and bh > bw and (by, bh) == (py, ph)):
                return parent, candidate
        parent = parent.get_parent()
    return None, None


def scroll(node, align_top):
    """Moves the scroll bar until the node is inside the viewport: its top at the viewport's top
    when `align_top`, otherwise by the least distance."""
    viewport, bar = scroll_area(node)
    if viewport is None:
        return
    _, vy, _, vh = box(viewport)
    for _ in range(5):
        _, y, _, h = box(node)
        if align_top or y < vy:
            delta = y - vy
        elif y + h > vy + vh:
            delta = (y + h) - (vy + vh)
        else:
            return
        value = bar.get_current_value()
        target = min(max(value + delta, bar.get_minimum_value()), bar.get_maximum_value())
        if target == value:
            return
        bar.set_current_value(target)
        time.sleep(0.3)


# What the script clicks: buttons (Qt shows a checkable one, like the sidebar's, as a check box)
# and table cells. Labels are left out, so that a name shown twice (a target in the table and
# in the status bar) still finds the one meant.
CLICKABLE = (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.CHECK_BOX,
             Atspi.Role.TABLE_CELL)


def click(text):
    """A real mouse click in the middle of the widget, as a user makes it: the accessibility
    actions of a checkable button only toggle it, without the click its owner listens to."""
    # A target's cell adds its last delivery to its name ("Studio Discord, last delivery ...").
    node = wait_for(lambda n: n.get_role() in CLICKABLE
                    and (n.get_name() == text or n.get_name().startswith(text + ", ")),
                    f'button or cell "{text}"')
    scroll(node, align_top=False)
    x, y, w, h = box(node)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"],
                   check=True)
    # Let the program handle the click before the next command looks at the screen.
    time.sleep(0.5)


def show(text):
    scroll(wait_for(lambda n: n.get_name() == text, f'"{text}"'), align_top=True)


def main(argv):
    commands = {"click": click, "show": show}
    if len(argv) != 3 or argv[1] not in commands:
        sys.exit(__doc__)
    commands[argv[1]](argv[2])


if __name__ == "__main__":
    main(sys.argv)
