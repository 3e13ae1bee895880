"""Helpers shared by the tests of the compiled modules.

Anything a process-pool worker runs must be importable by name, so it lives
here rather than in a test module.
"""

import collections
import functools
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


class Raises:
    """A read of a scripted response, or an outcome of a stub session, that
    fails: an exception object is raised as it is; an exception class (or
    any function making an exception) makes a new one at every read, so
    that no traceback grows from one raise to the next."""

    def __init__(self, error):
        self.error = error

    def make(self):
        return self.error if isinstance(self.error, BaseException) else self.error()


class ScriptedResponse:
    """What the pipeline reads of a response, without the HTTP package: the
    status code, json() and text, each a value or a `Raises`. With `log` (a
    list) each read of json() or text appends its name there."""

    def __init__(self, status_code=200, body=None, text="{}", log=None):
        self._status_code = status_code
        self._body = body
        self._text = text
        self.log = log

    def _read(self, name, value):
        if self.log is not None and name:
            self.log.append(name)
        if isinstance(value, Raises):
            raise value.make()
        return value

    @property
    def status_code(self):
        return self._read(None, self._status_code)

    def json(self):
        return self._read("json", self._body)

    @property
    def text(self):
        return self._read("text", self._text)


class PairsOf:
    """A vectors object that is no dict: items() yields the elements it was
    given, and nothing else of it is used."""

    def __init__(self, *elements):
        self.elements = elements

    def items(self):
        return iter(self.elements)


class ScriptEnded(Exception):
    """The stub session was asked for more responses than it was given."""


class StubSession:
    """Stands in for requests.Session: records each call, then plays back the
    next scripted outcome. An outcome is a status code (a real response with
    the body {"attempt": n}), a response, an exception to raise, a `Raises`,
    or an object with a `during(session)` method, which runs inside the call
    and gives the outcome. Outcomes are used up in order (`outcomes` holds
    those left); `repeat` plays the last one for ever, and otherwise a call
    past the script raises ScriptEnded. `record=False` keeps no calls, for
    loops that must not grow."""

    def __init__(self, *outcomes, repeat=False, record=True):
        self.outcomes = list(outcomes)
        self.repeat = repeat
        self.record = record
        self.calls = []
        self.client = None  # for outcomes that act on the client meanwhile

    @classmethod
    def answering(cls, body, status=200):
        """A session that answers every request with `status` and `body`."""
        return cls(response(status, body), repeat=True)

    @property
    def headers(self):
        """The headers of each call, in order."""
        return [kwargs.get("headers") for _, _, kwargs in self.calls]

    def request(self, method, url, **kwargs):
        if self.record:
            self.calls.append((method, url, kwargs))
        if not self.outcomes:
            raise ScriptEnded("no more responses")
        outcome = self.outcomes[0] if self.repeat and len(self.outcomes) == 1 else self.outcomes.pop(0)
        if hasattr(outcome, "during"):
            outcome = outcome.during(self)
        if isinstance(outcome, Raises):
            outcome = outcome.make()
        if isinstance(outcome, BaseException):
            raise outcome
        return response(outcome, {"attempt": len(self.calls)}) if isinstance(outcome, int) else outcome


@functools.cache
def standin_answers():
    """The stand-in's answer to the example call of each endpoint of the
    endpoints' table, by the endpoint's name: the requests.Response that the
    reference client got, its body read."""
    import reference.client
    from veltrane.testing import DEMO_KEY, StandInService
    from veltrane.testing._endpoints import TABLE

    answers = {}
    with StandInService() as service, requests.Session() as session:
        got = []
        session.hooks["response"].append(lambda r, *args, **kwargs: got.append(r))
        client = reference.client.VeltraneClient(api_key=DEMO_KEY, base_url=service.url, max_retries=0, session=session)
        for endpoint in TABLE:
            getattr(client, endpoint.name)(*endpoint.example)
            (answers[endpoint.name],) = got
            got.clear()
    return answers


def answering_with(answer):
    """A stub session that always answers with what `answer` (a real
    response) holds, read without the HTTP package."""
    return StubSession(ScriptedResponse(answer.status_code, answer.json(), answer.text), repeat=True, record=False)
