"""line_profiler takes the package's functions as it takes the reference's.

line_profiler marks the code of each function it watches by rewriting its
``__code__``; the compiled functions have no lines to report, but adding
them, profiling a call through them and reading the statistics must go as
on the reference SDK: without an exception or a warning. Each side runs in
a process of its own, since line_profiler rewrites the functions it is given
and keeps its state on the class.
"""

import inspect
import json
from pathlib import Path

import pytest

from helpers import run_python_ok

pytest.importorskip("line_profiler", reason="line_profiler is not installed (it comes with the test extra)")

REPO = Path(__file__).resolve().parents[1]

SIDES = {
    "package": "from veltrane import _client as client, _errors as errors, _models as models",
    "reference": "from reference import client, errors, models",
}

PROFILED = """
import json, sys, warnings
sys.path[:0] = [{repo!r}, {tests!r}]
{imports}
from line_profiler import LineProfiler
from helpers import StubSession, response

BODY = {{
    "vector": {{"growth": 0.4, "inflation": -0.1, "liquidity": None, "labor": 0.3, "risk": -0.2, "external": 0.05}},
    "regime": {{"quadrant": "Recovery", "description": "Growth up."}},
}}
client_class = client.VeltraneClient
session = StubSession(*[response(200, BODY)] * 4)
instance = client_class(session=session, max_retries=0)
# Functions, a class method reached through its class, and each twice over
# (two profilers, and one of them given it once more).
targets = [client_class.vector, client_class._request, models.MacroVector.from_dict, errors.VeltraneAPIError.__init__]
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    first, second = LineProfiler(), LineProfiler()
    for target in targets:
        first.add_function(target)
        second.add_function(target)
    decorated = first(client_class.vector)
    with first:
        direct = instance.vector("TR", 2024, "Q2").period_id
    through_decorator = decorated(instance, "TR", 2024, "Q2").period_id
    with second:
        vector = models.MacroVector.from_dict(BODY["vector"])
# What a walk over a class adds: every function in it. (The dataclass's
# __repr__ is wrapped, and line_profiler warns about it on both sides.)
members = []
for cls in (client_class, models.MacroVector, errors.VeltraneAPIError):
    whole = LineProfiler()
    whole.add_class(cls)
    members.append(sorted(f.__qualname__ for f in whole.functions))
stats = first.get_stats()
print(json.dumps({{
    "warnings": [str(w.message) for w in caught],
    "watched": [[f.__qualname__ for f in profiler.functions] for profiler in (first, second)],
    "results": [direct, through_decorator, vector.growth],
    "reported": sorted({{name for _, _, name in stats.timings}}),
    "unit": stats.unit == first.timer_unit,
    "members": members,
    "code kept": [getattr(t, "__func__", t).__code__.co_name for t in targets],
}}))
"""


def profiled(side):
    code = PROFILED.format(repo=str(REPO), tests=str(REPO / "tests"), imports=SIDES[side])
    return json.loads(run_python_ok(code))


def class_methods_taken_for_builtins():
    """The class methods whose own function does not claim to be a Python
    function (see test_python_parity.TestClassMethodFunctions): a walk over
    a class skips them, as it skips any compiled routine."""
    from veltrane import _errors, _models

    found = set()
    for cls in (_models.MacroVector, _errors.VeltraneAPIError):
        for name, member in vars(cls).items():
            if isinstance(member, classmethod) and not inspect.isfunction(member.__func__):
                found.add(f"{cls.__qualname__}.{name}")
    return found


def test_functions_are_watched_and_called_as_the_references_are():
    ours, theirs = profiled("package"), profiled("reference")
    skipped = class_methods_taken_for_builtins()
    theirs["members"] = [[name for name in names if name not in skipped] for names in theirs["members"]]
    assert ours == theirs
    assert ours["warnings"] == []
    assert ours["results"] == ["TR-2024-Q2", "TR-2024-Q2", 0.4]
    assert "VeltraneClient.vector" in ours["members"][0]
