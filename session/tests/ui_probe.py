#!/usr/bin/python3
# Reads and presses the widgets of a GTK program through the accessibility
# bus, for the session program's window tests.
#
#   ui_probe.py PID dump           one line per object: role<TAB>name<TAB>text,
#                                  then <TAB>insensitive for disabled widgets
#   ui_probe.py PID press NAME     activates the first button labelled NAME
#
# Exits 1 when the program has no accessible application (yet) or the
# button is not there.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


def walk(node, visit):
    try:
        visit(node)
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child, visit)
    except Exception:
        pass


def text_of(node):
    text = node.get_text_iface() if hasattr(node, "get_text_iface") else None
    if text is None:
        return ""
    return text.get_text(0, text.get_character_count())


def main():
    pid, command = int(sys.argv[1]), sys.argv[2]
    app = application(pid)
    if app is None:
        return 1
    if command == "dump":
        lines = []

        def visit(node):
            name = node.get_name() or ""
            line = "%s\t%s\t%s" % (node.get_role_name(), name.replace("\n", "\\n"),
                                   text_of(node).replace("\n", "\\n"))
            if not node.get_state_set().contains(Atspi.StateType.SENSITIVE):
                line += "\tinsensitive"
            lines.append(line)

        walk(app, visit)
        print("\n".join(lines))
        return 0
    if command == "press":
        wanted = sys.argv[3]
        found = []

        def labelled(node):
            # GTK names a button after its label, sometimes twice over; its
            # label child carries the plain text.
            if node.get_name() == wanted:
                return True
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None and child.get_role_name() == "label" and child.get_name() == wanted:
                    return True
            return False

        def visit(node):
            if not found and node.get_role_name() in ("push button", "button") and labelled(node):
                found.append(node)

        walk(app, visit)
        if not found:
            return 1
        action = found[0].get_action_iface()
        action.do_action(0)
        return 0
    return 2


if __name__ == "__main__":
    import warnings

    warnings.simplefilter("ignore")
    sys.exit(main())
