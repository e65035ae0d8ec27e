#!/usr/bin/env python3
"""The error display's box as a GTK dialog: err_child reports a recoverable
error on a virtual X server, the dialog is found through the accessibility
tree, its text and buttons read, and OK (keep running) or Cancel (terminate
with the exit code) pressed.

Skipped (exit 77) only when Xvfb cannot start.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import on_virtual_display  # noqa: E402
import zeverror_drive  # noqa: E402  (found through on_virtual_display)
from zeverror_drive import Tree, wait_for  # noqa: E402


def log(text):
    print("msgbox_dialog: " + text, flush=True)


def find_dialog(atspi, tree):
    """The showing alert of any application, with its text and buttons."""
    desktop = atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for alert in tree.find_all(app, "alert"):
            if alert.get_state_set().contains(atspi.StateType.SHOWING):
                return alert
    return None


def answer(atspi, child, button_name, expected_code):
    env = dict(os.environ)
    env.pop("KILN_MSGBOX_ANSWER", None)
    process = subprocess.Popen([child, "error", "shown in a dialog"], cwd=os.path.dirname(child), env=env,
                               stdout=subprocess.PIPE, text=True)
    try:
        tree = Tree(atspi)
        alert = wait_for("the error dialog", lambda: find_dialog(atspi, tree), 90)
        labels = " ".join(label.get_name() for label in tree.find_all(alert, "label"))
        assert "This application has encountered a critical error:" in labels, labels
        assert "shown in a dialog" in labels and "Do you wish to keep running anyway?" in labels, labels
        assert alert.get_name() == "err_child", "caption %r" % alert.get_name()
        names = sorted(button.get_name() for button in tree.find_all(alert, "push button"))
        assert names == ["Cancel", "OK"], names
        button = tree.find(alert, "push button", lambda name: name == button_name)
        button.do_action(0)
        code = process.wait(timeout=60)
        assert code == expected_code, "%s: exit code %d, not %d" % (button_name, code, expected_code)
        log("%s: exit code %d" % (button_name, code))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def inner(args):
    atspi, _ = zeverror_drive.atspi_modules()
    asan = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    work = tempfile.mkdtemp(prefix="kiln-msgbox-")
    try:
        child = os.path.join(work, "err_child")
        shutil.copy2(args.child, child)
        answer(atspi, child, "OK", 0)       # keep running
        answer(atspi, child, "Cancel", 5)   # terminate with the display's exit code
        print("1 passed, 0 failed")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", required=True)
    return on_virtual_display.run(__file__, parser, inner, "msgbox_dialog", 300)


if __name__ == "__main__":
    sys.exit(main())
