"""The package inside an application frozen by PyInstaller, found through the
hook the package ships (the `pyinstaller40` entry point), with no flags."""

import importlib.metadata
import importlib.util
import os
import runpy
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

# The frozen application: its stdout is read line by line below.
APP = """
import sys

from veltrane import VeltraneAPIError, VeltraneClient, VeltraneNotComputedError

client = VeltraneClient(base_url=sys.argv[1], max_retries=0)
analysis = client.vector("TR", 2024, "Q2")
print(analysis.period_id, analysis.regime.quadrant, sorted(vars(analysis.vector)))
try:
    client.vector("TR", 2018, "Q3")
except VeltraneAPIError as exc:
    print(type(exc) is VeltraneNotComputedError, exc.status_code)
print(sys.modules["veltrane._client"].__file__.startswith(sys._MEIPASS))
"""


def hook_entry_point():
    (entry,) = [e for e in importlib.metadata.entry_points(group="pyinstaller40") if e.module.startswith("veltrane.")]
    return entry


def test_hook_is_found_and_names_importable_modules():
    # Read as PyInstaller reads it, which imports nothing of PyInstaller.
    (directory,) = hook_entry_point().load()()
    hook = Path(directory) / "hook-veltrane.py"
    names = runpy.run_path(str(hook))["hiddenimports"]
    assert {"veltrane._client", "veltrane._models", "veltrane._errors", "requests"} <= set(names)
    assert [name for name in names if importlib.util.find_spec(name) is None] == []


@pytest.fixture
def standin():
    from veltrane.testing import StandInService

    with StandInService() as service:
        service.mark_not_computed("TR", 2018, "Q3")
        yield service


@pytest.mark.slow
def test_frozen_app_calls_the_service(tmp_path, standin):
    pytest.importorskip("PyInstaller", reason="PyInstaller is not installed (it comes with the test extra)")
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    # Its cache too goes to tmp_path, so that runs side by side share nothing.
    env = dict(os.environ, PYINSTALLER_CONFIG_DIR=str(tmp_path / "config"))
    started = time.perf_counter()
    freeze = subprocess.run(
        [sys.executable, "-m", "PyInstaller", "--onedir", "--noconfirm", "--log-level", "WARN",
         "--distpath", "dist", "--workpath", "work", "--specpath", "spec", "app.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=900,
    )  # fmt: skip
    assert freeze.returncode == 0, freeze.stderr
    print(f"frozen in {time.perf_counter() - started:.1f} s")

    binary = tmp_path / "dist" / "app" / ("app.exe" if sys.platform == "win32" else "app")
    # Nothing outside the bundle to import from.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    run = subprocess.run(
        [binary, standin.url], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    vector, error, bundled = run.stdout.splitlines()
    assert vector.startswith("TR-2024-Q2 ")
    assert vector.endswith(str(sorted(["growth", "inflation", "liquidity", "labor", "risk", "external"])))
    assert error == "True 404"
    assert bundled == "True"
