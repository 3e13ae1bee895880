"""The package inside applications frozen by PyInstaller and by Nuitka, with
no flags and no hook of the package's: each freezer finds the compiled
modules, and what they import, by reading the package's own import
statements."""

import ast
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from helpers import run_python_ok

# The frozen application: its stdout is read line by line below.
APP = """
import os, sys

from veltrane import VeltraneAPIError, VeltraneClient, VeltraneNotComputedError

client = VeltraneClient(base_url=sys.argv[1], max_retries=0)
analysis = client.vector("TR", 2024, "Q2")
print(analysis.period_id, analysis.regime.quadrant, sorted(vars(analysis.vector)))
try:
    client.vector("TR", 2018, "Q3")
except VeltraneAPIError as exc:
    print(type(exc) is VeltraneNotComputedError, exc.status_code)
print(sys.modules["veltrane._client"].__file__.startswith(os.path.dirname(sys.executable)))
"""

# Run in a fresh interpreter: the modules each compiled module imports as it
# initialises, seen by a finder as imports made with no Python frame of
# their own (the nearest frame outside the import machinery is the script's).
# Modules loaded at start-up never reach a finder; every frozen application
# has them.
IMPORTED_BY_COMPILED_MODULES = """
import json, sys

class Recorder:
    seen = set()

    def find_spec(self, name, path=None, target=None):
        frame = sys._getframe(1)
        while frame.f_code.co_filename.startswith("<frozen importlib"):
            frame = frame.f_back
        if frame.f_code.co_filename == "<string>":
            self.seen.add(name)
        return None

sys.meta_path.insert(0, Recorder())
import veltrane._errors, veltrane._models, veltrane._client
print(json.dumps(sorted(Recorder.seen)))
"""


def imported_statically(path):
    """Every module that an import statement anywhere in `path` names, as a
    freezer's analysis reads them (relative imports taken from the package)."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = "veltrane" if node.level else ""
            module = ".".join(filter(None, [base, node.module]))
            found.add(module)
            found.update(f"{module}.{alias.name}" for alias in node.names)
    return found


def test_the_package_names_every_module_its_compiled_modules_import():
    init = Path(importlib.util.find_spec("veltrane").origin)
    imported = set(json.loads(run_python_ok(IMPORTED_BY_COMPILED_MODULES)))
    assert {"veltrane._client", "veltrane._models", "veltrane._errors", "requests", "dataclasses"} <= imported
    assert sorted(imported - imported_statically(init)) == []


@pytest.fixture
def standin():
    from veltrane.testing import StandInService

    with StandInService() as service:
        service.mark_not_computed("TR", 2018, "Q3")
        yield service


EXE = ".exe" if sys.platform == "win32" else ""

# Each freezer: the module that runs it, its command line after that (in the
# application's folder) and where the frozen application ends up. Neither
# is told anything about the package.
FREEZERS = {
    "PyInstaller": (
        "PyInstaller",
        ["--onedir", "--noconfirm", "--log-level", "WARN", "--distpath", "dist", "--workpath", "work",
         "--specpath", "spec", "app.py"],
        Path("dist", "app", "app" + EXE),
    ),
    "Nuitka": (
        "nuitka",
        ["--standalone", "--quiet", "--output-dir=build", "app.py"],
        Path("build", "app.dist", "app" + (EXE or ".bin")),
    ),
}  # fmt: skip


@pytest.mark.slow
@pytest.mark.parametrize("freezer", FREEZERS)
def test_frozen_app_calls_the_service(tmp_path, standin, freezer):
    module, arguments, binary = FREEZERS[freezer]
    # PyInstaller comes with the test extra; Nuitka (which takes minutes and
    # a C compiler, and patchelf on Linux) is installed by hand.
    pytest.importorskip(module, reason=f"{freezer} is not installed")
    # The environment's scripts (patchelf among them) come first on PATH.
    search = f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    if freezer == "Nuitka" and sys.platform == "linux" and not shutil.which("patchelf", path=search):
        pytest.skip("Nuitka needs patchelf")
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    # PyInstaller's cache too goes to tmp_path, so that runs side by side
    # share nothing.
    env = dict(os.environ, PATH=search, PYINSTALLER_CONFIG_DIR=str(tmp_path / "config"))
    started = time.perf_counter()
    freeze = subprocess.run(
        [sys.executable, "-m", module, *arguments], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=1800
    )
    assert freeze.returncode == 0, freeze.stdout + freeze.stderr
    print(f"frozen by {freezer} in {time.perf_counter() - started:.1f} s")

    # Nothing outside the bundle to import from.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    run = subprocess.run(
        [tmp_path / binary, standin.url], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    vector, error, bundled = run.stdout.splitlines()
    assert vector.startswith("TR-2024-Q2 ")
    assert vector.endswith(str(sorted(["growth", "inflation", "liquidity", "labor", "risk", "external"])))
    assert error == "True 404"
    assert bundled == "True"
