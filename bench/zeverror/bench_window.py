#!/usr/bin/env python3
"""bench_window - ZevError through its real window on a virtual X server: for
each report, the time from pressing Send to the status line reading "Send
successful", and what the program cost by then (processor time since it
started, peak resident memory).

    bench_window.py --app ZevError --port P --report FILE [--report FILE ...] --runs N

The program is a copy of the built one that sends to port P (the caller's
server). Send is pressed through the accessibility tree once the window is
up; the status line is read every few milliseconds. Prints one line per run:

    window <report bytes> <ms to "Send successful"> <processor ms> <peak KiB>
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zeverror-server"))
import zeverror_drive  # noqa: E402


def processor_ms(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) * 1000.0 / ticks


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def one_run(atspi, program, report):
    app = subprocess.Popen([program, report])
    try:
        _, window = zeverror_drive.open_window(atspi)
        time.sleep(1.0)  # as a player would: read, then press Send
        started = time.monotonic()
        window.send.do_action(0)
        while True:
            status = window.status.get_name()
            if status == "Send successful":
                break
            if status in zeverror_drive.OUTCOMES or time.monotonic() - started > 120:
                raise AssertionError("the send ended with %r" % status)
            time.sleep(0.002)
        ms = (time.monotonic() - started) * 1000.0
        cost = processor_ms(app.pid), peak_kib(app.pid)
        window.cancel.do_action(0)
        app.wait(timeout=60)
        app = None
        return ms, cost[0], cost[1]
    finally:
        if app:
            app.kill()
            app.wait()


def inner(args):
    atspi, _ = zeverror_drive.atspi_modules()
    folder = tempfile.mkdtemp(prefix="zeverror-bench-window-")
    program = zeverror_drive.copy_with_port(args.app, args.port, folder)
    try:
        for report in args.report:
            size = os.path.getsize(report)
            for _ in range(args.runs):
                ms, cpu, peak = one_run(atspi, program, report)
                print("window %d %.1f %.1f %d" % (size, ms, cpu, peak), flush=True)
    finally:
        os.unlink(program)
        os.rmdir(folder)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--app", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--report", action="append", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--xvfb-log", default=os.path.join(tempfile.gettempdir(), "zeverror-bench-xvfb.log"))
    args = parser.parse_args()
    try:
        if args.inner:
            return inner(args)
        code = zeverror_drive.run_on_virtual_display(
            [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:], args.xvfb_log, 1800)
        if code is None:
            print("bench_window: Xvfb cannot start", file=sys.stderr)
            return 1
        return code
    except AssertionError as failure:
        print("bench_window: %s" % failure, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
