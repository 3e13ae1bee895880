"""Helpers shared by the tests of the compiled modules.

Anything a process-pool worker runs must be importable by name, so it lives
here rather than in a test module.
"""

import os
import subprocess
import sys
import textwrap


def raise_api_error(class_name, status_code, message, payload=None):
    """Worker body: raises one member of the error family."""
    from veltrane import _errors

    raise getattr(_errors, class_name)(status_code, message, payload)


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter with this process's environment, so
    that a PYTHONPATH pointing at a development build carries over."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=timeout,
    )


def run_python_ok(code):
    """Like run_python, but fails the test when the child fails; returns its stdout."""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def assert_subclass_note(exc):
    """The note attached when a subclass of an exactly-checked built-in type is refused."""
    notes = getattr(exc, "__notes__", [])
    assert len(notes) == 1, notes
    text = notes[0].lower()
    assert "pep 484" in text and "subclass" in text and "annotation" in text, notes[0]


def assert_no_note(exc):
    assert not hasattr(exc, "__notes__"), exc.__notes__


class FakeTime:
    """Stands in for the `time` module of a client: records the pauses, sleeps never."""

    def __init__(self):
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
