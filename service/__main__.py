"""Run the stand-in from the command line until interrupted.

    python3.12 -m service --port 8000 --api-key demo-key
"""

from __future__ import annotations

import argparse
import signal
import threading

from .server import StandInService


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m service", description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks an ephemeral port")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument(
        "--api-key", action="append", dest="api_keys", metavar="K",
        help="accepted key (repeatable); default: demo-key",
    )
    parser.add_argument("--rate-limit", type=int, default=200)
    parser.add_argument("--rate-window", type=float, default=86400.0)
    args = parser.parse_args(argv)

    done = threading.Event()
    # Handle SIGINT explicitly too: shells start background jobs with it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    # Recording is for tests; a long-running demo would only accumulate it.
    svc = StandInService(
        api_keys=tuple(args.api_keys or ("demo-key",)),
        rate_limit=args.rate_limit,
        rate_window=args.rate_window,
        host=args.host,
        port=args.port,
        record=False,
    )
    svc.start()
    try:
        print(f"serving on {svc.base_url}", flush=True)
        while not done.wait(0.5):
            pass
    finally:
        svc.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
