"""Run the stand-in of the service until interrupted.

    python -m veltrane.testing --port 8000 [--api-key KEY ...]

It prints its URL and the key it accepts, then serves until Ctrl-C or
SIGTERM.
"""

from __future__ import annotations

import argparse
import signal
import threading
from collections.abc import Sequence

from . import DEMO_KEY
from ._server import StandInService


def main(argv: Sequence[str] | None = None, prog: str = "python -m veltrane.testing") -> int:
    parser = argparse.ArgumentParser(prog=prog, description="Run the stand-in of the service until interrupted.")
    parser.add_argument("--port", type=int, default=0, help="0 (the default) picks a free port")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument(
        "--api-key", action="append", dest="api_keys", metavar="KEY",
        help=f"a key to accept (repeatable); default: {DEMO_KEY}",
    )
    parser.add_argument("--rate-limit", type=int, default=200, help="requests per key and window")
    parser.add_argument("--rate-window", type=float, default=86400.0, help="the window, in seconds")
    args = parser.parse_args(argv)

    done = threading.Event()
    # Handle SIGINT explicitly too: shells start background jobs with it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    keys = args.api_keys or [DEMO_KEY]
    # Recording is for tests; a long-running demo would only accumulate it.
    svc = StandInService(
        api_keys=keys,
        rate_limit=args.rate_limit,
        rate_window=args.rate_window,
        host=args.host,
        port=args.port,
        record=False,
    )
    svc.start()
    try:
        print(f"serving on {svc.url}", *(f"api key: {key}" for key in keys), sep="\n", flush=True)
        # A bounded wait, so that the signal handler gets to run promptly.
        while not done.wait(0.5):
            pass
    finally:
        svc.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
