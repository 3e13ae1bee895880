"""Run the stand-in of the service until interrupted.

    python -m veltrane.testing --port 8000 [--api-key KEY ...]

It prints its URL and the keys it accepts, then serves until Ctrl-C or
SIGTERM. When it cannot listen (the port is in use), it says so in one line
on stderr and exits with status 2.
"""

from __future__ import annotations

import argparse
import signal
import threading
from collections.abc import Sequence

from ._data import DEMO_KEY
from ._server import StandInService


def _port(text: str) -> int:
    # Checked here: bind() refuses a port past 65535 with OverflowError, not OSError.
    port = int(text) if text.strip().isdigit() else -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number (0 to 65535): {text!r}")
    return port


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m veltrane.testing", description="Run the stand-in of the service until interrupted."
    )
    parser.add_argument("--port", type=_port, default=0, help="0 (the default) picks a free port")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument(
        "--api-key", action="append", dest="api_keys", metavar="KEY",
        help=f"a key to accept (repeatable); default: {DEMO_KEY}",
    )
    parser.add_argument("--rate-limit", type=int, default=200, help="requests per key and window")
    parser.add_argument("--rate-window", type=float, default=86400.0, help="the window, in seconds")
    args = parser.parse_args(argv)

    try:
        # Recording is for tests; a long-running demo would only accumulate it.
        svc = StandInService(
            api_keys=args.api_keys or [DEMO_KEY],
            rate_limit=args.rate_limit,
            rate_window=args.rate_window,
            host=args.host,
            port=args.port,
            record=False,
        )
    except ValueError as e:  # a window or limit out of range
        parser.error(str(e))
    try:
        svc.start()
    except OSError as e:
        # A port in use, or a host that is not this machine's: no traceback.
        parser.exit(2, f"{parser.prog}: error: cannot listen on {args.host}:{args.port}: {e.strerror or e}\n")
    done = threading.Event()
    try:
        # Handle SIGINT explicitly too: shells start background jobs with it ignored.
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, lambda *_: done.set())
        print(f"serving on {svc.url}", *(f"api key: {key}" for key in svc.api_keys), sep="\n", flush=True)
        # A bounded wait, so that the signal handler gets to run promptly.
        while not done.wait(0.5):
            pass
    finally:
        svc.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
