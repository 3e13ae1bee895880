"""The package as type checkers and editors see it: stubs checked against the
built modules, strict mypy on the examples and on a typed usage file, and
the signatures that help() and inspect show.

Everything is located through `veltrane.__file__`, so the same tests run
against a development build on PYTHONPATH and against an installed package.
"""

import ast
import importlib
import inspect
import os
import pydoc
import subprocess
import sys
import types
from pathlib import Path

import pytest
import requests
import responses

import typed_usage
import veltrane
from veltrane import _client, _errors, _models

REPO = Path(__file__).resolve().parent.parent
PACKAGE = Path(veltrane.__file__).parent
MODULES = ("veltrane", "veltrane._client", "veltrane._models", "veltrane._errors")


def run_module(*args, cwd):
    """Runs `python -m ARGS` with this interpreter and environment, so that a
    PYTHONPATH pointing at a development build carries over."""
    return subprocess.run(
        [sys.executable, "-m", *map(str, args)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        cwd=cwd,
        timeout=600,
    )


def stub_path(module_name):
    return PACKAGE / ("__init__.pyi" if module_name == "veltrane" else module_name.split(".")[1] + ".pyi")


# ---------------------------------------------------------------------------
# Stubs against the runtime


def test_stubs_and_marker_ship_next_to_the_modules():
    assert (PACKAGE / "py.typed").is_file()
    for name in MODULES:
        assert stub_path(name).is_file(), name
        assert Path(importlib.import_module(name).__file__).parent == PACKAGE, name


def test_stubtest_finds_no_difference(tmp_path):
    # `veltrane` takes its submodules with it; naming them as well makes
    # stubtest load each stub twice and stop at a duplicate module.
    proc = run_module(
        "mypy.stubtest", "veltrane", "--allowlist", REPO / "tests" / "stubtest_allowlist.txt", cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # The four of the client and the seven of veltrane.testing.
    assert "in 11 modules" in proc.stdout, proc.stdout


def stub_docstrings(module_name):
    """(dotted path, docstring) of the module and of every class and function
    in its stub, as far as the stub defines them."""
    tree = ast.parse(stub_path(module_name).read_text(encoding="utf-8"))
    found = [(module_name, ast.get_docstring(tree, clean=False))]

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                found.append((f"{prefix}.{node.name}", ast.get_docstring(node, clean=False)))
                if isinstance(node, ast.ClassDef):
                    walk(node.body, f"{prefix}.{node.name}")

    walk(tree.body, module_name)
    return found


def resolve(path):
    """The object at a dotted path such as veltrane._client.VeltraneClient.vector."""
    parts = path.split(".")
    for split in range(len(parts), 0, -1):
        try:
            target = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        for name in parts[split:]:
            target = getattr(target, name)
        return target
    raise LookupError(path)


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_docstrings_are_the_runtime_ones(module_name):
    # Editors read documentation from the stubs of a compiled module, so the
    # stubs carry the modules' own texts; they must not drift apart.
    for path, doc in stub_docstrings(module_name):
        assert doc == resolve(path).__doc__, path


# ---------------------------------------------------------------------------
# Strict mypy on code that uses the package


def test_strict_mypy_accepts_the_examples_and_the_typed_usage(tmp_path_factory):
    work = tmp_path_factory.mktemp("mypy")
    # A config of its own, so that no other mypy configuration weakens the run.
    config = work / "mypy.ini"
    config.write_text("[mypy]\n")
    files = [REPO / "examples" / "quickstart.py", REPO / "examples" / "spider_chart.py", Path(typed_usage.__file__)]
    proc = run_module(
        "mypy", "--strict", "--config-file", config, "--cache-dir", work / "cache", *files, cwd=work
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


# ---------------------------------------------------------------------------
# What help() and inspect.signature show

URL = _client.DEFAULT_BASE_URL
INIT = (
    f"api_key: 'Optional[str]' = None, base_url: 'str' = {URL!r}, timeout: 'int' = 30, max_retries: 'int' = 2, "
    "session: 'Optional[requests.Session]' = None"
)
ERROR_INIT = "status_code: 'int', message: 'str', payload: 'dict' = None"
AXES = ", ".join(f"{axis}: 'Optional[float]'" for axis in ("growth", "inflation", "liquidity", "labor", "risk", "external"))

SIGNATURES = {
    "veltrane._client.VeltraneClient": f"({INIT})",
    "veltrane._client.VeltraneClient.__init__": f"(self, {INIT})",
    "veltrane._client.VeltraneClient._headers": "(self) -> 'Dict[str, str]'",
    "veltrane._client.VeltraneClient._request": "(self, method: 'str', path: 'str', **kwargs) -> 'Dict[str, Any]'",
    "veltrane._client.VeltraneClient.health": "(self) -> 'bool'",
    "veltrane._client.VeltraneClient.vector":
        "(self, country: 'str', year: 'int', quarter: 'str') -> 'PeriodAnalysis'",
    "veltrane._client.VeltraneClient.vectors": "(self, periods: 'List[Dict[str, str]]') -> 'List[Dict[str, Any]]'",
    "veltrane._client.VeltraneClient.briefing":
        "(self, country: 'str', year: 'int', quarter: 'str') -> 'Dict[str, Any]'",
    "veltrane._client.VeltraneClient.usage": "(self) -> 'Dict[str, Any]'",
    "veltrane._client.VeltraneClient.analytics": "(self, periods: 'Dict[str, Period]') -> 'AnalyticsResult'",
    "veltrane._client.VeltraneClient.compare":
        "(self, country: 'str', year_a: 'str', quarter_a: 'str', year_b: 'str', quarter_b: 'str')"
        " -> 'AnalyticsResult'",
    "veltrane._client.VeltraneClient.market": "(self) -> 'Dict[str, Any]'",
    "veltrane._client._safe_detail": "(response: 'requests.Response') -> 'str'",
    "veltrane._client._network_error": "(exc: 'Exception') -> 'VeltraneAPIError'",
    "veltrane._models.MacroVector": f"({AXES}) -> None",
    "veltrane._models.MacroVector.from_dict": "(d: 'Dict[str, Any]') -> \"'MacroVector'\"",
    "veltrane._models.RegimeAnalysis":
        "(quadrant: 'str', description: 'str', scores: 'Dict[str, float]' = <factory>) -> None",
    "veltrane._models.RegimeAnalysis.from_dict": "(d: 'Dict[str, Any]') -> \"'RegimeAnalysis'\"",
    "veltrane._models.PeriodAnalysis":
        "(period_id: 'str', vector: 'MacroVector', regime: 'RegimeAnalysis') -> None",
    "veltrane._models.AnalyticsResult":
        "(periods: 'Dict[str, PeriodAnalysis]', not_computed: 'List[str]', "
        "deltas: 'Dict[str, Dict[str, Optional[float]]]', stability: 'Optional[float]', "
        "alerts: 'List[Dict[str, str]]', raw: 'Dict[str, Any]') -> None",
    "veltrane._models.AnalyticsResult.from_dict": "(d: 'Dict[str, Any]') -> \"'AnalyticsResult'\"",
    "veltrane._errors.VeltraneAPIError": f"({ERROR_INIT})",
    "veltrane._errors.VeltraneAPIError.__init__": f"(self, {ERROR_INIT})",
    "veltrane._errors.VeltraneAPIError.__reduce__": "(self)",
    "veltrane._errors.VeltraneAuthError": f"({ERROR_INIT})",
    "veltrane._errors.VeltraneRateLimitError": f"({ERROR_INIT})",
    "veltrane._errors.VeltraneNotComputedError": f"({ERROR_INIT})",
}  # fmt: skip


def compiled_functions():
    """Dotted paths of every function the compiled modules define, at module
    level and in their classes (the records' dataclass-made methods are
    ordinary Python functions and are left out)."""
    found = set()
    for module in (_client, _models, _errors):
        for name, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module.__name__:
                for member_name, member in vars(value).items():
                    member = getattr(member, "__func__", member)
                    if inspect.isroutine(member) and type(member) is not types.FunctionType:
                        found.add(f"{module.__name__}.{name}.{member_name}")
            elif inspect.isroutine(value) and getattr(value, "__module__", None) == module.__name__:
                found.add(f"{module.__name__}.{name}")
    return found


def test_the_signature_table_covers_every_compiled_function():
    assert compiled_functions() == {path for path in SIGNATURES if inspect.isroutine(resolve(path))}


@pytest.fixture(scope="module")
def client_help():
    return pydoc.render_doc(_client.VeltraneClient, renderer=pydoc.plaintext).splitlines()


@pytest.mark.parametrize("path, signature", SIGNATURES.items(), ids=list(SIGNATURES))
def test_signature_shows_parameters_defaults_and_annotations(path, signature, client_help):
    target = resolve(path)
    assert str(inspect.signature(target)) == signature
    owner, _, name = path.rpartition(".")
    if owner == "veltrane._client.VeltraneClient" and (name == "__init__" or not name.startswith("_")):
        assert f" |  {name}{signature}" in client_help
    elif path == "veltrane._client.VeltraneClient":
        assert f" |  VeltraneClient{signature}" in client_help


# ---------------------------------------------------------------------------
# The typed usage file runs as well as it type-checks

VECTOR = {"growth": 0.4, "inflation": -0.2, "liquidity": None, "labor": 0.1, "risk": 0.0, "external": 0.3}
REGIME = {"quadrant": "Recovery", "description": "Growth up, inflation down.", "scores": {"Recovery": 0.8}}
ANALYTICS = {
    "vectors": {"A": VECTOR, "B": VECTOR},
    "regimes": {"A": REGIME, "B": REGIME},
    "not_computed": [],
    "deltas": {"B": {"growth": 0.0}},
    "stability": 1.0,
    "alerts": [],
}


@pytest.fixture
def service():
    with responses.RequestsMock() as mock:
        yield mock


def test_the_tour_runs_against_a_mocked_service(service):
    answers = [
        ("GET", "/api/health", {"status": "healthy"}),
        ("GET", "/api/vector", {"vector": VECTOR, "regime": REGIME}),
        ("POST", "/api/vectors", {"items": [{"vector": VECTOR}]}),
        ("GET", "/api/briefing", {"country": "TR"}),
        ("GET", "/api/account/usage", {"used": 3, "limit": 200}),
        ("POST", "/api/analytics", ANALYTICS),
        ("GET", "/api/market", {"tickers": []}),
    ]
    for method, path, body in answers:
        service.add(method, URL + path, json=body)
    results = typed_usage.tour(_client.VeltraneClient(max_retries=0))
    kinds = [bool, _models.PeriodAnalysis, list, dict, dict, _models.AnalyticsResult, _models.AnalyticsResult, dict]
    assert [type(result) for result in results] == kinds


@pytest.mark.parametrize(
    "answer, expected",
    [
        ({"status": 401, "json": {"detail": "bad key"}}, "auth 401"),
        ({"status": 403, "json": {"detail": "revoked"}}, "auth 403"),
        ({"status": 429, "json": {"detail": "slow down"}}, "rate limit 429"),
        ({"status": 404, "json": {"detail": "later"}}, "not computed 404"),
        ({"status": 418, "body": "teapot"}, "api 418: teapot"),
        ({"body": requests.ConnectionError("refused")}, "api 0: Network error: refused"),
        ({"json": {"status": "healthy"}}, "ok"),
    ],
)
def test_the_error_handling_catches_what_the_client_raises(service, answer, expected):
    service.get(URL + "/api/health", **answer)
    assert typed_usage.outcome(_client.VeltraneClient(max_retries=0).health) == expected


def raise_root_error():
    raise _errors.VeltraneError("root")


def test_the_rest_of_the_typed_usage_runs():
    with requests.Session() as session:
        assert len(typed_usage.clients(session)) == 3
    assert len(typed_usage.records()) == 4
    assert typed_usage.outcome(raise_root_error) == "other root"
