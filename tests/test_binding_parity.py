"""Keyword names given as str subclasses, bound by the package and by the
pure-Python client of the same shape (reference).

A subclass may define an equality that holds for several parameter names.
The package asks the parameters still unfilled first, so such a keyword
repeats an argument only when no unfilled parameter accepts it. CPython's own
binding asks the parameters in declaration order, `self` first, and so reports
a repeated argument in those rows: the table names that outcome beside the
package's.
"""

import re
from types import SimpleNamespace

import pytest

from helpers import StubSession, response
import reference as baseline

VECTOR_BODY = {"vector": {"growth": 1.0}, "regime": {"quadrant": "Recovery"}}


class Always(str):
    """Equal to every name."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class Never(str):
    """Equal to no name, not even its own text."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class Plain(str):
    """A subclass with str's own equality."""


@pytest.fixture(params=["package", "python"])
def side(request):
    if request.param == "package":
        import veltrane._client as package

        return SimpleNamespace(name="package", module=package)
    return SimpleNamespace(name="python", module=baseline)


def error_fields(error):
    return (error.status_code, error.message, error.payload)


def request_params(client):
    (_, _, kwargs), = client._session.calls
    return kwargs.get("params")


def request_extra(client):
    (_, _, kwargs), = client._session.calls
    # As (text, value) pairs: a key that equals nothing cannot be compared in a dict.
    return [(str(key), value) for key, value in kwargs.items() if key not in ("headers", "timeout")]


# The helpers take the keywords as one dict: binding them through a Python
# helper's own **kwargs would meet CPython's binding before the callee's.
def make_error(m, args, keywords):
    return error_fields(m.VeltraneAPIError(*args, **keywords))


def call_vector(m, args, keywords):
    client = m.VeltraneClient(session=StubSession(response(200, VECTOR_BODY)))
    client.vector(*args, **keywords)
    return request_params(client)


def call_request(m, args, keywords):
    client = m.VeltraneClient(session=StubSession(200))
    client._request(*args, **keywords)
    return request_extra(client)


def call_from_dict(m, args, keywords):
    return m.MacroVector.from_dict(*args, **keywords).growth


def outcome(call, m):
    """What a call did, in terms both sides share: ("ok", value) or the kind
    of binding failure with the keyword it names."""
    try:
        return ("ok", call(m))
    except TypeError as error:
        text = str(error)
        found = re.search(r"got multiple values for (?:keyword )?argument '(.*)'", text)
        if found:
            return ("multiple", found.group(1))
        found = re.search(r"got an unexpected keyword argument '(.*)'", text)
        if found:
            return ("unexpected", found.group(1))
        raise


# (call, outcome of the package, outcome of CPython's binding when it differs)
CASES = [
    pytest.param(
        lambda m: make_error(m, (404,), {Always("zz"): "msg"}),
        ("ok", (404, "msg", {})),
        ("multiple", "zz"),
        id="error-always-equal-fills-message",
    ),
    pytest.param(
        lambda m: make_error(m, (), {Always("zz"): 404, "message": "m"}),
        ("ok", (404, "m", {})),
        ("multiple", "zz"),
        id="error-always-equal-first-unfilled",
    ),
    pytest.param(
        lambda m: make_error(m, (404,), {"message": "m", Always("zz"): {"k": 1}}),
        ("ok", (404, "m", {"k": 1})),
        ("multiple", "zz"),
        id="error-always-equal-skips-keyword-filled",
    ),
    pytest.param(
        lambda m: make_error(m, (404, "m", None), {Always("zz"): 1}),
        ("multiple", "zz"),
        None,
        id="error-always-equal-all-filled",
    ),
    pytest.param(
        lambda m: make_error(m, (404,), {Plain("message"): "m"}), ("ok", (404, "m", {})), None, id="error-plain-subclass"
    ),
    pytest.param(
        lambda m: make_error(m, (404,), {Plain("status_code"): 1, "message": "m"}),
        ("multiple", "status_code"),
        None,
        id="error-plain-subclass-repeats-positional",
    ),
    pytest.param(
        lambda m: make_error(m, (404, "m"), {Never("payload"): {}}),
        ("unexpected", "payload"),
        None,
        id="error-never-equal-unexpected",
    ),
    pytest.param(
        lambda m: call_vector(m, ("tr",), {Always("zz"): 5, "quarter": "Q1"}),
        ("ok", {"country": "tr", "year": 5, "quarter": "Q1"}),
        ("multiple", "zz"),
        id="vector-always-equal-fills-year",
    ),
    pytest.param(
        lambda m: call_vector(m, ("tr", 2024), {Plain("quarter"): "Q1"}),
        ("ok", {"country": "tr", "year": 2024, "quarter": "Q1"}),
        None,
        id="vector-plain-subclass",
    ),
    pytest.param(
        lambda m: call_request(m, ("GET", "/x"), {Always("zz"): 1}),
        ("multiple", "zz"),
        None,
        id="request-always-equal-not-collected",
    ),
    pytest.param(
        lambda m: call_request(m, ("GET", "/x"), {Never("path"): 1}),
        ("ok", [("path", 1)]),
        None,
        id="request-never-equal-collected",
    ),
    pytest.param(
        lambda m: call_from_dict(m, (), {Always("zz"): {"growth": 1.5}}),
        ("ok", 1.5),
        ("multiple", "zz"),
        id="from-dict-always-equal-fills-d",
    ),
]


@pytest.mark.parametrize("call, expected, cpython", CASES)
def test_str_subclass_keywords(side, call, expected, cpython):
    wanted = cpython if side.name == "python" and cpython is not None else expected
    assert outcome(call, side.module) == wanted


@pytest.mark.parametrize(
    "make_name",
    [
        pytest.param(lambda text: text, id="literal"),
        pytest.param(lambda text: "".join(list(text)), id="made-at-run-time"),
        pytest.param(lambda text: __import__("sys").intern("".join(list(text))), id="made-and-interned"),
    ],
)
def test_keyword_names_however_made(side, make_name):
    # The package compares an interned keyword with the interned parameter
    # names by identity alone: one text, one interned object.
    error = side.module.VeltraneAPIError(**{make_name("status_code"): 404, make_name("message"): "gone"})
    assert error_fields(error) == (404, "gone", {})
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'messages'"):
        side.module.VeltraneAPIError(404, **{make_name("messages"): "gone"})
