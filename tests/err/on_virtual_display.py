"""on_virtual_display - the outer half of the diagnostics' desktop tests: the
script runs itself again ("--inner") on a fresh Xvfb with its own session
bus, and exits 77 (skipped) only when Xvfb cannot start."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zeverror-server"))
import zeverror_drive  # noqa: E402

SKIP = 77


def run(script, parser, inner, name, timeout):
    """Parses the arguments (plus --inner and --artifacts) and runs inner(args)
    on the virtual display; a failed assertion is a failure with its reason."""
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    try:
        if args.inner:
            return inner(args)
        os.makedirs(args.artifacts, exist_ok=True)
        code = zeverror_drive.run_on_virtual_display(
            [sys.executable, os.path.abspath(script), "--inner"] + sys.argv[1:],
            os.path.join(args.artifacts, "xvfb-%s.log" % name), timeout)
        if code is None:
            print("%s: SKIP: Xvfb cannot start" % name, flush=True)
            return SKIP
        return code
    except AssertionError as failure:
        print("%s: FAILED: %s" % (name, failure), flush=True)
        return 1
