"""Helpers shared by the tests of the compiled modules.

Anything a process-pool worker runs must be importable by name, so it lives
here rather than in a test module.
"""

import collections
import json
import os
import subprocess
import sys
import textwrap

import requests


# What the reliability tests count for the soak summary (cases tried,
# faults injected, calls made); conftest.py writes it out at the end.
SOAK_FIGURES = collections.Counter()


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


def response(status, body=b"{}"):
    """A real requests.Response with `body` (bytes, or a value to encode as JSON)."""
    r = requests.Response()
    r.status_code = status
    r._content = body if isinstance(body, bytes) else json.dumps(body).encode()
    r.encoding = "utf-8"
    return r


class StubSession:
    """Plays back scripted outcomes: a status code, a response, or an exception to raise."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = []

    def request(self, method, url, **kwargs):
        self.calls.append((method, url, kwargs))
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return response(outcome, {"attempt": len(self.calls)}) if isinstance(outcome, int) else outcome
