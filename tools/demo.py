"""Runs an example against the local stand-in service.

    python tools/demo.py [examples/quickstart.py] [example arguments...]
"""

import runpy
import sys

from veltrane.testing import DEMO_KEY, StandInService


def main() -> None:
    args = sys.argv[1:]
    script = "examples/quickstart.py"
    if args and args[0].endswith(".py"):
        script = args.pop(0)
    with StandInService(api_keys=(DEMO_KEY,)) as service:
        print(f"(local stand-in service at {service.url})\n")
        sys.argv = [script, "--base-url", service.url, "--api-key", DEMO_KEY, *args]
        runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main()
