"""``python -m service`` runs ``python -m veltrane.testing``."""

from veltrane.testing.__main__ import main

if __name__ == "__main__":
    raise SystemExit(main(prog="python -m service"))
