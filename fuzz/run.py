"""Runs one fuzz target under atheris: python fuzz/run.py TARGET [libFuzzer options] [corpus dirs].

Meant to be started by tools/soak, which builds the instrumented modules and
preloads the sanitizer runtime with libFuzzer; see that script.
"""

import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import atheris

import targets


def main():
    name = sys.argv[1]
    target = targets.TARGETS[name]
    # libFuzzer starts its helper processes (-merge, -fork) as a shell
    # command made of its first argument and options: make that the whole
    # command that started this one.
    command = " ".join(shlex.quote(part) for part in (sys.executable, os.path.abspath(__file__), name))
    atheris.Setup([command] + sys.argv[2:], target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
