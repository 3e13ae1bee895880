"""Every hot path and failure path, repeated many times, with stub sessions:
the interpreter's count of allocated blocks must come back to where it was
(a leak of one object a call would show as thousands), and the resident set
must not grow beyond a small bound.

VELTRANE_LEAK_ROUNDS sets the repetitions of each path (20,000 by
default); with VELTRANE_SOAK_STATS naming a file, the calls made are
appended to it.
"""

import ctypes
import gc
import os
import sys

import pytest
import requests

from helpers import SOAK_FIGURES, Raises, ScriptedResponse, StubSession, answering_with, standin_answers

import veltrane._client as client_mod
from veltrane.testing._endpoints import TABLE
from veltrane._client import VeltraneClient, _network_error, _safe_detail
from veltrane._errors import VeltraneAPIError, VeltraneNotComputedError
from veltrane._models import AnalyticsResult, MacroVector, RegimeAnalysis

ROUNDS = int(os.environ.get("VELTRANE_LEAK_ROUNDS", "20000"))
WARM_UP = 1000
BLOCK_SLACK = 100  # interpreter caches (free lists, type caches) settle within this
RSS_SLACK = 8 * 2**20
PAGE = os.sysconf("SC_PAGE_SIZE")

class Sleepless:
    @staticmethod
    def sleep(seconds):
        pass


ITEM = {
    "vector": {"growth": 0.1, "inflation": -0.2, "liquidity": 0.3, "labor": None, "risk": 0.5, "external": 0.6},
    "regime": {"quadrant": "Recovery", "description": "text", "scores": {"Recovery": 0.4}},
}
ANALYTICS = {
    "vectors": {"A": ITEM["vector"], "B": ITEM["vector"]},
    "regimes": {"A": ITEM["regime"]},
    "not_computed": ["C"],
    "deltas": {"B": {"growth": 0.0}},
    "stability": None,
    "alerts": [],
}


def client_answering(answer, max_retries=2):
    """A client whose session gives `answer` to every request: a response,
    or a `Raises` that makes a new exception each time (one raised again
    would grow its traceback at every raise)."""
    session = StubSession(answer, repeat=True, record=False)
    return VeltraneClient(api_key="key", base_url="http://stub/", max_retries=max_retries, session=session)


def Response(status, body, text="{}"):
    """What the pipeline reads of a response, without the HTTP package."""
    return ScriptedResponse(status, body, text)


NOT_JSON = Raises(lambda: ValueError("Expecting value: line 1 column 1 (char 0)"))
OK = client_answering(Response(200, {"status": "healthy", "items": [ITEM]}))
VECTOR = client_answering(Response(200, ITEM))
ANALYTICS_CLIENT = client_answering(Response(200, ANALYTICS))
NOT_FOUND = client_answering(Response(404, {"detail": "not computed"}))
HTML_ERROR = client_answering(Response(502, NOT_JSON, "<html>bad gateway</html>"))
DOWN = client_answering(Response(503, {"detail": "busy"}))
UNREACHABLE = client_answering(Raises(lambda: requests.ConnectionError("refused")))
ARRAY = client_answering(Response(200, [1, 2]))
BROKEN = client_answering(Response(200, NOT_JSON))
NEGATIVE = client_answering(Response(200, {}), max_retries=-1)
SESSION = StubSession(Response(200, {}), repeat=True, record=False)


class Text(str):
    pass


class Mapping(dict):
    pass


class Triples:
    def items(self):
        return [("A", {}, "extra")]


# A prototype of our own: ctypes.pythonapi's function objects are shared,
# and other tests set their argument types differently.
_vectorcall = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)(
    ("PyObject_Vectorcall", ctypes.pythonapi)
)
_RAW_ARGS = (ctypes.py_object * 3)(404, "m", "v")
_RAW_NAMES = (1,)


def non_str_keyword():
    _vectorcall(VeltraneAPIError, ctypes.addressof(_RAW_ARGS), 2, id(_RAW_NAMES))


def raises(exception, fn, *args, **kwargs):
    def run():
        try:
            fn(*args, **kwargs)
        except exception:
            return
        raise AssertionError(f"{fn} did not raise {exception}")

    return run


def returns(fn, *args, **kwargs):
    return lambda: fn(*args, **kwargs)


PATHS = {
    # the error family
    "error": returns(VeltraneAPIError, 404, "missing", {"k": 1}),
    "error-by-keyword": returns(VeltraneNotComputedError, message="m", status_code=404.5),
    "error-bad-message": raises(TypeError, VeltraneAPIError, 404, Text("m")),
    "error-nan-status": raises(ValueError, VeltraneAPIError, float("nan"), "m"),
    "error-unexpected-keyword": raises(TypeError, VeltraneAPIError, 404, "m", detail="d"),
    "error-missing-argument": raises(TypeError, VeltraneAPIError, 404),
    "error-non-str-keyword": raises(TypeError, non_str_keyword),
    # records
    "vector-record": returns(MacroVector.from_dict, ITEM["vector"]),
    "regime-record": returns(RegimeAnalysis.from_dict, {"top_regime": "Overheat"}),
    "analytics-record": returns(AnalyticsResult.from_dict, ANALYTICS),
    "record-subclass-refused": raises(TypeError, MacroVector.from_dict, Mapping()),
    "analytics-null-vectors": raises(AttributeError, AnalyticsResult.from_dict, {"vectors": None}),
    "analytics-items-walk": returns(AnalyticsResult.from_dict, {"vectors": Mapping(A={}), "regimes": Mapping()}),
    "analytics-bad-pair": raises(ValueError, AnalyticsResult.from_dict, {"vectors": Triples()}),
    # construction and headers
    "client": returns(VeltraneClient, "key", "http://h///", 2.5, True, SESSION),
    "client-bad-timeout": raises(TypeError, VeltraneClient, timeout=None),
    "headers": returns(OK._headers),
    # the pipeline
    "request": returns(OK._request, "GET", "/api/health", params={"a": "b"}),
    "request-many-keywords": returns(OK._request, "GET", "/p", a=1, b=2, c=3, d=4, e=5, f=6, g=7),
    "request-not-found": raises(VeltraneNotComputedError, NOT_FOUND._request, "GET", "/p"),
    "request-server-errors": raises(VeltraneAPIError, DOWN._request, "GET", "/p"),
    "request-html-error": raises(VeltraneAPIError, HTML_ERROR._request, "GET", "/p"),
    "request-unreachable": raises(VeltraneAPIError, UNREACHABLE._request, "GET", "/p"),
    "request-array": raises(TypeError, ARRAY._request, "GET", "/p"),
    "request-undecodable": raises(ValueError, BROKEN._request, "GET", "/p"),
    "request-repeated-keyword": raises(TypeError, OK._request, "GET", "/p", headers={}),
    "request-negative-budget": raises(TypeError, NEGATIVE._request, "GET", "/p"),
    "safe-detail": returns(_safe_detail, Response(404, {"detail": "d"})),
    "safe-detail-text": returns(_safe_detail, Response(404, NOT_JSON, "plain")),
    "network-error": returns(_network_error, requests.Timeout("slow")),
    "network-error-refused": raises(TypeError, _network_error, None),
    # endpoints, besides their example calls below
    "vector-float-year": returns(VECTOR.vector, "tr", 2024.5, "Q2"),
    "vector-unicode": returns(VECTOR.vector, "İstanbul", 2024, "q2"),
    "vectors-own-selectors": returns(OK.vectors, [{"country": "TR", "year": "2024", "quarter": "Q2"}]),
    "briefing-by-keyword": returns(VECTOR.briefing, country="TR", year=2024, quarter="Q2"),
    "analytics-empty-selectors": returns(ANALYTICS_CLIENT.analytics, {"A": {}, "B": {}}),
    "vector-missing-member": raises(KeyError, OK.vector, "TR", 2024, "Q2"),
    "vector-bad-year": raises(TypeError, OK.vector, "TR", "2024", "Q2"),
    "compare-bad-year": raises(TypeError, OK.compare, "TR", 2024, "Q2", "2018", "Q3"),
    "endpoint-not-found": raises(VeltraneNotComputedError, NOT_FOUND.briefing, "TR", 2031, "Q1"),
}


def example_call(endpoint):
    """The endpoint's example call, its session giving the stand-in's answer
    to it; the client is made at the first call, inside the warm-up."""
    made = []

    def run():
        if not made:
            session = answering_with(standin_answers()[endpoint.name])
            made.append(getattr(VeltraneClient(max_retries=0, session=session), endpoint.name))
        made[0](*endpoint.example)

    return run


PATHS.update({endpoint.name: example_call(endpoint) for endpoint in TABLE})


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def under_memory_checker():
    """AddressSanitizer and valgrind hold freed memory back in a quarantine
    of their own, so the resident set grows by design under them."""
    with open("/proc/self/maps") as f:
        maps = f.read()
    return "libasan" in maps or "vgpreload" in maps


RSS_BOUNDED = not under_memory_checker()


@pytest.fixture(autouse=True)
def sleepless(monkeypatch):
    monkeypatch.setattr(client_mod, "time", Sleepless)


@pytest.mark.parametrize("name", sorted(PATHS))
def test_repeated_calls_keep_memory_flat(name):
    """A program may call any path, succeeding or failing, as often as it
    likes: no object is kept from one call to the next."""
    run = PATHS[name]
    for _ in range(WARM_UP):
        run()
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), resident()
    for _ in range(ROUNDS):
        run()
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    SOAK_FIGURES["calls"] += WARM_UP + ROUNDS
    assert grown < BLOCK_SLACK, f"{grown} blocks more after {ROUNDS} calls"
    if RSS_BOUNDED:
        assert resident() - rss < RSS_SLACK


def test_import_again_after_removal_keeps_memory_flat():
    """Removing a module from sys.modules and importing it again gives back
    the module object made the first time. The interpreter may give that
    object a new per-module state block on such an import: unless the exec
    step frees the block it replaced (src/frame/module.cpp,
    adopt_state_block), each such import loses one block.

    The interpreter's own bookkeeping around these imports settles only
    over the first few rounds of imports and full collections: a one-off
    growth of up to some 200 blocks, at no fixed point, however long the
    warm-up. So the growth is measured over consecutive windows, and the
    quietest one counts; a leak grows in every window."""
    import importlib

    def again():
        del sys.modules["veltrane._errors"]
        importlib.import_module("veltrane._errors")

    rounds = ROUNDS // 10
    for _ in range(WARM_UP):
        again()
    growth = []
    while len(growth) < 5 and min(growth, default=BLOCK_SLACK) >= BLOCK_SLACK:
        gc.collect()
        blocks = sys.getallocatedblocks()
        for _ in range(rounds):
            again()
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks)
    assert min(growth) < BLOCK_SLACK, f"{growth} blocks more in windows of {rounds} imports"
