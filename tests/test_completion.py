"""Completion on what the client's calls return, in jedi (what editors and
IPython complete with) and in IPython, side by side with the pure-Python
baseline: both should offer the same field names."""

import dataclasses
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

jedi = pytest.importorskip("jedi")

import reference  # noqa: E402 - imported only once jedi is there
import veltrane  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
SDKS = {"package": veltrane, "baseline": reference}

# jedi 0.20 looks up the stubs of live objects of an extension module only
# in a stub package of their own (jedi/inference/gradual/typeshed.py,
# _try_to_load_stub), never beside the module file, and without them it
# falls back to the compiled records, whose fields are no class attributes:
# dir() lists none of them. So the stubs are also installed as veltrane-stubs.
SIDE_BY_SIDE = ["package", "baseline"]

# What follows the dot, and the record it returns.
RESULTS = [
    ("c.vector('TR', 2024, 'Q2').", "PeriodAnalysis"),
    ("c.vector('TR', 2024, 'Q2').vector.", "MacroVector"),
    ("c.vector('TR', 2024, 'Q2').regime.", "RegimeAnalysis"),
    ("c.compare('TR', '2024', 'Q2', '2018', 'Q3').", "AnalyticsResult"),
    ("c.analytics({'A': {}, 'B': {}}).", "AnalyticsResult"),
    ("MacroVector.from_dict({}).", "MacroVector"),
]


@pytest.fixture(autouse=True, scope="module")
def own_jedi_cache(tmp_path_factory):
    """jedi keeps parso's parsed modules in one cache folder per user, and
    parso writes a cache file in place: a worker reading a file that another
    worker is writing fails with EOFError or KeyError. Each test process
    parses into a folder of its own."""
    cache, jedi.settings.cache_directory = jedi.settings.cache_directory, str(tmp_path_factory.mktemp("jedi-cache"))
    yield
    jedi.settings.cache_directory = cache


def public_names(record):
    """The fields and public methods of the package's record."""
    cls = getattr(veltrane, record)
    return {f.name for f in dataclasses.fields(cls)} | {name for name in vars(cls) if not name.startswith("_")}


def offered(completions):
    return {c.name for c in completions if not c.name.startswith("_")}


@pytest.mark.parametrize("sdk", SIDE_BY_SIDE)
@pytest.mark.parametrize("code, record", RESULTS)
def test_interpreter_completes_the_fields_of_a_result(sdk, code, record):
    module = SDKS[sdk]
    namespace = {"c": module.VeltraneClient(), "MacroVector": module.MacroVector}
    assert offered(jedi.Interpreter(code, [namespace]).complete()) == public_names(record)


@pytest.mark.parametrize("code, record", RESULTS)
def test_source_analysis_completes_the_fields_from_the_stubs(code, record):
    # What an editor sees: the import is analysed, so the stubs are read.
    source = f"from veltrane import MacroVector, VeltraneClient\nc = VeltraneClient()\n{code}"
    script = jedi.Script(
        source,
        project=jedi.Project(REPO, smart_sys_path=False),
        environment=jedi.InterpreterEnvironment(),
    )
    assert offered(script.complete()) == public_names(record)


# IPython's shell, with its own completer (which asks jedi) in a child
# interpreter: the shell installs hooks and keeps history, in IPYTHONDIR.
IPYTHON_COMPLETION = """
import json, sys
sys.path.insert(0, sys.argv[1])
from IPython.core.completer import provisionalcompleter
from IPython.core.interactiveshell import InteractiveShell

shell = InteractiveShell.instance()
shell.Completer.use_jedi = True
shell.run_cell(f"from {sys.argv[2]} import VeltraneClient; c = VeltraneClient()")
code = "c.vector('TR', 2024, 'Q2')."
with provisionalcompleter():
    print(json.dumps(sorted({c.text for c in shell.Completer.completions(code, len(code))})))
"""


@pytest.mark.parametrize("sdk", SIDE_BY_SIDE)
def test_ipython_completes_the_fields_of_a_result(sdk, tmp_path):
    pytest.importorskip("IPython")
    module = {"package": "veltrane", "baseline": "reference"}[sdk]
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(IPYTHON_COMPLETION), str(REPO), module],
        capture_output=True,
        text=True,
        # XDG_CACHE_HOME: the child's jedi caches in a folder of its own too.
        env=dict(os.environ, IPYTHONDIR=str(tmp_path), XDG_CACHE_HOME=str(tmp_path / "cache")),
        cwd=tmp_path,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert {name for name in json.loads(proc.stdout) if not name.startswith("_")} == public_names("PeriodAnalysis")
