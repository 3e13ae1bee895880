"""The benchmark's floor helper builds against the frame as it stands, and
gives what the package gives: a floor that no longer compiles, or that
builds other records, silently leaves bench/run.py measuring nothing."""

import importlib
import shutil
import sys

import pytest

from bench.common import StubResponse, StubSession, stand_in_bodies
from bench.floor.build import ensure_built
from veltrane import VeltraneClient, _errors, _models
from veltrane.testing import _data

pytestmark = pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler to build the helper with")


@pytest.fixture(scope="module")
def floor():
    sys.path.insert(0, str(ensure_built()))
    try:
        helper = importlib.import_module("_bench_floor")
    finally:
        sys.path.pop(0)
    helper.setup(_models.MacroVector, _models.RegimeAnalysis, _models.PeriodAnalysis, _models.AnalyticsResult,
                 _errors.VeltraneAPIError)
    return helper


@pytest.fixture(scope="module")
def bodies():
    return stand_in_bodies()


@pytest.mark.parametrize("fill", ["setattr", "init"])
def test_floor_gives_the_package_results(floor, bodies, fill):
    floor.set_fill(fill)
    item = _data.make_item(("TR", 2024, "Q2"))
    assert repr(floor.macro_vector(item["vector"])) == repr(_models.MacroVector.from_dict(item["vector"]))
    assert repr(floor.regime_analysis(item["regime"])) == repr(_models.RegimeAnalysis.from_dict(item["regime"]))
    for name, call, args in (("vector", "vector", ("TR", 2024, "Q2")), ("health", "health", ())):
        client = VeltraneClient(session=StubSession(StubResponse(200, bodies[name])))
        assert repr(getattr(floor, call)(client, *args)) == repr(getattr(client, call)(*args))


def test_floor_error_is_the_package_error(floor):
    ours, theirs = floor.api_error(500, "x"), _errors.VeltraneAPIError(500, "x")
    assert type(ours) is type(theirs) and str(ours) == str(theirs) and vars(ours) == vars(theirs)
