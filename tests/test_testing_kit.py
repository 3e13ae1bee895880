"""veltrane.testing as users meet it: the pytest plugin and its fixtures,
a user's test file run by a pytest of its own, the user guide's example, strict
mypy on user code, and a plugin that costs nothing to runs that ignore it."""

import errno
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest
import requests

from helpers import run_python_ok

import veltrane.testing
from veltrane.testing import DEMO_KEY, StandInService

HERE = Path(__file__).resolve().parent
GUIDE_PAGE = HERE.parent / "docs" / "guide" / "testing-kit.md"


def run(*args, cwd, timeout=300):
    """`python -m ARGS` in `cwd` with this interpreter and environment (so
    a PYTHONPATH pointing at a development build carries over), with
    plugins loading as they do for users."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "PYTEST_ADDOPTS")}
    if env.get("PYTHONPATH"):
        # Relative entries would point elsewhere from `cwd`.
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    return subprocess.run(
        [sys.executable, "-m", *map(str, args)], capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout
    )


def run_pytest(directory, *args):
    # A configuration file of its own keeps the directory its own rootdir.
    (directory / "pytest.ini").write_text("[pytest]\n")
    return run("pytest", "-p", "no:cacheprovider", "-q", *args, cwd=directory)


def guide_example():
    """The first ```python block of the guide's page on the kit: a user's test file."""
    return GUIDE_PAGE.read_text(encoding="utf-8").split("```python\n", 1)[1].split("\n```", 1)[0] + "\n"


# ---------------------------------------------------------------------------
# Users' test files, run as users run them


@pytest.mark.parametrize(
    "source",
    [pytest.param(lambda: (HERE / "kit_user_tests.py").read_text(encoding="utf-8"), id="user-file"),
     pytest.param(guide_example, id="guide-example")],
)  # fmt: skip
def test_a_users_test_file_passes_with_only_the_installed_plugin(tmp_path, source):
    text = source()
    (tmp_path / "test_user.py").write_text(text, encoding="utf-8")
    # Exceptions left in threads or finalizers fail the run.
    proc = run_pytest(
        tmp_path, "-W", "error::pytest.PytestUnraisableExceptionWarning",
        "-W", "error::pytest.PytestUnhandledThreadExceptionWarning",
    )  # fmt: skip
    tests = text.count("\ndef test_")
    assert proc.returncode == 0 and f"{tests} passed" in proc.stdout, proc.stdout + proc.stderr


def test_strict_mypy_accepts_a_users_test_file(tmp_path):
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    (tmp_path / "test_guide.py").write_text(guide_example(), encoding="utf-8")
    proc = run(
        "mypy", "--strict", "--config-file", tmp_path / "mypy.ini", "--cache-dir", tmp_path / "cache",
        HERE / "kit_user_tests.py", tmp_path / "test_guide.py", cwd=tmp_path,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_a_failing_user_test_reports_its_own_failure(tmp_path):
    # The plugin neither hides a user's failure nor adds failures of its own.
    (tmp_path / "test_user.py").write_text(
        "def test_fails(veltrane_service, veltrane_client):\n"
        "    veltrane_service.mark_not_computed('TR', 2024, 'Q2')\n"
        "    veltrane_client.vector('TR', 2024, 'Q2')\n"
        "def test_passes(veltrane_client):\n"
        "    assert veltrane_client.vector('TR', 2024, 'Q2').period_id == 'TR-2024-Q2'\n"
    )
    proc = run_pytest(tmp_path)
    assert proc.returncode == 1 and "1 failed, 1 passed" in proc.stdout, proc.stdout + proc.stderr
    assert "VeltraneNotComputedError: [404] Period TR-2024-Q2 has not been computed yet" in proc.stdout


@pytest.mark.parametrize(
    "service, user_test",
    [
        pytest.param(
            "StandInService(rate_limit=1)",
            "def test_limit_of_one(veltrane_client):\n"
            "    assert veltrane_client.health()\n"
            "    with pytest.raises(VeltraneRateLimitError):\n"
            "        veltrane_client.health()\n",
            id="rate-limit",
        ),
        pytest.param(
            "StandInService(api_keys=['k1', 'k2'])",
            "def test_the_first_key(veltrane_service, veltrane_client):\n"
            "    assert veltrane_client.usage()['key'] == 'k…'\n"
            "    assert [r.headers['X-API-Key'] for r in veltrane_service.received] == ['k1']\n",
            id="keys-of-its-own",
        ),
        pytest.param(
            "StandInService(api_keys=[])",
            "def test_no_key(veltrane_service, veltrane_client):\n"
            "    assert veltrane_client.api_key is None and veltrane_client.health() is True\n"
            "    assert veltrane_service.received[0].headers['X-API-Key'] is None\n"
            "    with pytest.raises(VeltraneAuthError, match='API key required'):\n"
            "        veltrane_client.usage()\n",
            id="no-keys",
        ),
    ],
)
def test_a_service_fixture_of_ones_own_serves_the_client_fixture_too(tmp_path, service, user_test):
    (tmp_path / "conftest.py").write_text(
        "import pytest\n"
        "from veltrane.testing import StandInService\n"
        "@pytest.fixture\n"
        "def veltrane_service():\n"
        f"    with {service} as service:\n"
        "        yield service\n"
    )
    (tmp_path / "test_user.py").write_text(
        "import pytest\nfrom veltrane import VeltraneAuthError, VeltraneRateLimitError\n" + user_test, encoding="utf-8"
    )
    proc = run_pytest(tmp_path)
    assert proc.returncode == 0 and "1 passed" in proc.stdout, proc.stdout + proc.stderr


# ---------------------------------------------------------------------------
# A plugin that costs nothing where it is not used

PROBE = """
import sys

HEAVY = {"veltrane._client", "veltrane._models", "veltrane._errors", "veltrane.testing._server",
         "http.server", "socketserver", "requests"}


def test_the_plugin_is_loaded_and_nothing_heavy_with_it(request):
    assert request.config.pluginmanager.has_plugin("veltrane")
    assert "veltrane.testing.pytest_plugin" in sys.modules
    assert not HEAVY & set(sys.modules), HEAVY & set(sys.modules)
"""


def test_the_plugin_imports_nothing_heavy_until_a_fixture_is_used(tmp_path):
    (tmp_path / "test_probe.py").write_text(PROBE)
    proc = run_pytest(tmp_path)
    assert proc.returncode == 0 and "1 passed" in proc.stdout, proc.stdout + proc.stderr


def test_runs_without_the_plugin_see_the_same_tests_and_outcomes(tmp_path):
    (tmp_path / "test_plain.py").write_text(
        "import pytest\n"
        "@pytest.mark.parametrize('n', [1, 2])\n"
        "def test_plain(n, tmp_path):\n"
        "    assert n\n"
        "def test_missing(veltrane_service):\n"
        "    pass\n"
    )
    with_plugin = run_pytest(tmp_path, "-rA")
    without = run_pytest(tmp_path, "-rA", "-p", "no:veltrane")
    assert "2 passed, 1 error" in without.stdout and "fixture 'veltrane_service' not found" in without.stdout
    assert "3 passed" in with_plugin.stdout, with_plugin.stdout

    # As sets: a plugin installed beside ours (pytest-randomly) may run the
    # tests in another order each time.
    def passed(proc):
        return {line for line in proc.stdout.splitlines() if line.startswith("PASSED")}

    assert passed(with_plugin) == passed(without) | {"PASSED test_plain.py::test_missing"}


def test_a_port_in_use_is_a_one_line_error(tmp_path):
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        proc = run("veltrane.testing", "--port", port, cwd=tmp_path, timeout=60)
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stderr
    prefix = f"python -m veltrane.testing: error: cannot listen on 127.0.0.1:{port}: "
    assert proc.stderr.startswith(prefix) and proc.stderr.count("\n") == 1, proc.stderr
    if hasattr(errno, "EADDRINUSE") and sys.platform != "win32":
        assert proc.stderr == prefix + os.strerror(errno.EADDRINUSE) + "\n"


@pytest.mark.parametrize("port", ["65536", "-1", "http"])
def test_a_port_out_of_range_is_refused_before_any_bind(capsys, port):
    from veltrane.testing.__main__ import main

    with pytest.raises(SystemExit) as caught:
        main(["--port", port])
    assert caught.value.code == 2
    assert capsys.readouterr().err.endswith(
        f"python -m veltrane.testing: error: argument --port: not a port number (0 to 65535): {port!r}\n"
    )


@pytest.mark.parametrize(
    "options, message",
    [
        (["--rate-window", "inf"], "rate_window must be a finite number of seconds, above 0, got inf"),
        (["--rate-window", "0"], "rate_window must be a finite number of seconds, above 0, got 0.0"),
        (["--rate-limit", "-5"], "rate_limit must be at least 0, got -5"),
    ],
)
def test_a_window_or_limit_out_of_range_is_a_usage_error(capsys, options, message):
    from veltrane.testing.__main__ import main

    with pytest.raises(SystemExit) as caught:
        main(options)
    assert caught.value.code == 2
    assert capsys.readouterr().err.endswith(f"python -m veltrane.testing: error: {message}\n")


def test_the_compiled_modules_and_the_package_never_import_the_kit():
    probe = (
        "import sys, veltrane, veltrane._client, veltrane.testing;"
        "print(sorted(m for m in sys.modules if m.startswith('veltrane.testing.')))"
    )
    assert run_python_ok(probe) == "[]\n"


# ---------------------------------------------------------------------------
# The fixtures, from inside this suite (the installed plugin provides them)


def test_the_client_fixture_is_bound_to_the_service(veltrane_service, veltrane_client):
    assert (veltrane_client.base_url, veltrane_client.api_key) == (veltrane_service.url, DEMO_KEY)
    assert veltrane_client.max_retries == 0
    assert veltrane_client.health() is True and len(veltrane_service.received) == 1


def test_the_pauses_fixture_records_instead_of_sleeping(veltrane_pauses):
    import veltrane._client

    client_time = veltrane._client.time
    client_time.sleep(1.5)
    client_time.sleep(3.0)
    assert veltrane_pauses == [1.5, 3.0]
    # Everything else of `time` is still the real thing.
    assert client_time.monotonic is __import__("time").monotonic


def test_the_service_fixture_is_shared_but_reset(request, veltrane_service):
    # The same server as the session's, in its default state once more.
    assert veltrane_service is request.getfixturevalue("_veltrane_stand_in")
    assert veltrane_service.received == [] and veltrane_service.pending_faults == 0


def test_the_package_names_what_it_documents():
    assert set(veltrane.testing.__all__) <= set(dir(veltrane.testing))
    for name in veltrane.testing.__all__:
        assert getattr(veltrane.testing, name) is not None
    with pytest.raises(AttributeError, match="no attribute 'StandIn'"):
        veltrane.testing.StandIn  # noqa: B018


def test_a_stopped_service_refuses_and_can_start_again():
    svc = StandInService().start()
    first = svc.url
    with requests.Session() as session:
        assert session.get(first + "/api/health").status_code == 200
        svc.stop()
        svc.stop()  # a second stop does nothing
        with pytest.raises(requests.ConnectionError):
            session.get(first + "/api/health")
    with svc:
        assert requests.get(svc.url + "/api/health").status_code == 200
    with pytest.raises(RuntimeError, match="not started"):
        StandInService().url  # noqa: B018
