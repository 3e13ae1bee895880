"""The package as type checkers see it: stubs checked against the built
modules, strict mypy on the examples and on a typed usage file. The
docstrings and signatures of the stubs, and those that help() and inspect
show, are checked against the reference in test_surface.py.

Everything is located through `veltrane.__file__`, so the same tests run
against a development build on PYTHONPATH and against an installed package.
"""

import importlib
import os
import subprocess
import sys
from pathlib import Path

import pytest
import requests
import responses

import reference.client
import endpoint_checks
import typed_usage
from helpers import standin_answers
import veltrane
from veltrane import _client, _errors
from veltrane.testing._endpoints import TABLE

REPO = Path(__file__).resolve().parent.parent
PACKAGE = Path(veltrane.__file__).parent
MODULES = ("veltrane", "veltrane._client", "veltrane._models", "veltrane._errors")


def run_module(*args, cwd, env=()):
    """Runs `python -m ARGS` with this interpreter and environment (plus
    `env`), so that a PYTHONPATH pointing at a development build carries over."""
    return subprocess.run(
        [sys.executable, "-m", *map(str, args)],
        capture_output=True,
        text=True,
        env={**os.environ, **dict(env)},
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


def test_stub_package_holds_the_same_stubs_marked_partial():
    # Installed beside the package for tools that look for stubs only there.
    stubs = PACKAGE.parent / "veltrane-stubs"
    assert (stubs / "py.typed").read_text() == "partial\n"
    for name in MODULES:
        copy = stubs / stub_path(name).name
        assert copy.read_bytes() == stub_path(name).read_bytes(), copy


def test_stubtest_finds_no_difference(tmp_path):
    # `veltrane` takes its submodules with it; naming them as well makes
    # stubtest load each stub twice and stop at a duplicate module. The
    # package is put first on mypy's path, so that the stubs beside the
    # modules are the ones checked, not their copy in veltrane-stubs (which
    # would hide veltrane.testing from stubtest).
    search = tmp_path / "search"
    search.mkdir()
    (search / "veltrane").symlink_to(PACKAGE, target_is_directory=True)
    proc = run_module(
        "mypy.stubtest", "veltrane", "--allowlist", REPO / "tests" / "stubtest_allowlist.txt", cwd=tmp_path,
        env={"MYPYPATH": str(search)},
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # The four of the client and the nine of veltrane.testing.
    assert "in 13 modules" in proc.stdout, proc.stdout


# ---------------------------------------------------------------------------
# Strict mypy on code that uses the package


def test_strict_mypy_accepts_the_examples_and_the_typed_usage(tmp_path_factory):
    work = tmp_path_factory.mktemp("mypy")
    # A config of its own, so that no other mypy configuration weakens the run.
    config = work / "mypy.ini"
    config.write_text("[mypy]\n")
    files = [REPO / "examples" / "quickstart.py", REPO / "examples" / "spider_chart.py", Path(typed_usage.__file__),
             Path(endpoint_checks.__file__)]
    proc = run_module(
        "mypy", "--strict", "--config-file", config, "--cache-dir", work / "cache", *files, cwd=work
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


URL = _client.DEFAULT_BASE_URL


# ---------------------------------------------------------------------------
# The typed usage file runs as well as it type-checks

@pytest.fixture
def service():
    standin_answers()  # asked of the stand-in before requests are mocked
    with responses.RequestsMock() as mock:
        yield mock


def test_the_tour_runs_against_a_mocked_service(service):
    # Each route answers as the stand-in answers the example call of its
    # first endpoint in the table.
    answers = standin_answers()
    for endpoint in {endpoint.route: endpoint for endpoint in reversed(TABLE)}.values():
        service.add(endpoint.method, URL + endpoint.path, body=answers[endpoint.name].content)
    # The mock fails the test unless the tour calls every route; what each
    # call gives is what the reference gives for the same answer.
    kinds = [[type(r).__name__ for r in typed_usage.tour(cls(max_retries=0))]
             for cls in (_client.VeltraneClient, reference.client.VeltraneClient)]
    assert kinds[0] == kinds[1]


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
