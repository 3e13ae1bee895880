"""Every code block of the README does what it shows, run as written.

What "as written" means here:

* A ```python block is a script: it runs in a fresh interpreter, with the
  installed package, from a directory away from the checkout. A block that
  defines `test_` functions is a test file instead: it is written to a
  directory of its own and run by a pytest of its own (in a fixed order and
  one process, as a reader would run it), and all its tests must pass.
* A block that talks to `http://127.0.0.1:8000` talks to the stand-in that
  the README starts with its own console command. The test starts the
  stand-in with that command (this interpreter in place of `.venv/bin/python`,
  the arguments as the README gives them) and changes one thing: the port,
  since a fixed port cannot be had by tests that run in parallel. It reads
  the URL the stand-in prints and puts it in place of the README's in the
  block; the rest of the block runs unchanged.
* A console block is not run (it installs packages, or starts servers), but
  what it shows must hold: the stand-in prints the lines the README shows
  after its command.
"""

import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")

# The address of the stand-in as the README starts it.
README_URL = "http://127.0.0.1:8000"


def fenced_blocks(language):
    """The fenced code blocks of the README in `language`, in order."""
    return re.findall(rf"^```{language}\n(.*?)^```$", README, re.M | re.S)


PYTHON_BLOCKS = fenced_blocks("python")


def standin_console():
    """The README's console command that starts the stand-in, as an argument
    list, and the lines it shows the stand-in printing."""
    for block in fenced_blocks("console"):
        lines = block.splitlines()
        for index, line in enumerate(lines):
            if line.startswith("$ ") and " -m veltrane.testing " in line:
                printed = []
                for after in lines[index + 1 :]:
                    if after.startswith("$ "):
                        break
                    printed.append(after)
                return line[2:].split(), printed
    pytest.fail("the README has no console command that starts the stand-in")


def child_environment():
    """This process's environment, less the options of the pytest running
    this test; a development build on a relative PYTHONPATH is still found
    from another directory."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTEST_ADDOPTS", "PYTEST_DISABLE_PLUGIN_AUTOLOAD")}
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    return env


@pytest.fixture(scope="module")
def readme_standin(tmp_path_factory):
    """The stand-in started by the README's command, away from the checkout,
    on a free port instead of the README's fixed one. Yields the lines it
    printed on starting, as many as the README shows."""
    (python, *args), shown = standin_console()
    assert python == ".venv/bin/python"
    args[args.index("--port") + 1] = "0"
    proc = subprocess.Popen(
        [sys.executable, *args], cwd=tmp_path_factory.mktemp("elsewhere"), env=child_environment(),
        stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    # A stand-in that never prints would block the reads below: kill it, and
    # the reads end with nothing.
    watchdog = threading.Timer(30, proc.kill)
    watchdog.start()
    try:
        banner = [proc.stdout.readline().rstrip("\n") for _ in shown]
        watchdog.cancel()
        yield banner
    finally:
        watchdog.cancel()
        proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()


@pytest.fixture(scope="module")
def standin_url(readme_standin):
    url = re.search(r"http://127\.0\.0\.1:\d+", readme_standin[0])
    assert url, f"the stand-in did not print its URL: {readme_standin!r}"
    return url.group(0)


def test_the_standin_prints_what_the_readme_shows(readme_standin, standin_url):
    _, shown = standin_console()
    assert [line.replace(README_URL, standin_url) for line in shown] == readme_standin


def run_block(block, directory, url):
    """Runs one ```python block as the module docstring says; returns the
    finished process."""
    source = block.replace(README_URL, url)
    if re.search(r"^def test_", source, re.M):
        (directory / "pytest.ini").write_text("[pytest]\n")
        (directory / "test_block.py").write_text(source, encoding="utf-8")
        command = ["-m", "pytest", "-q", "-p", "no:randomly", "-p", "no:xdist", "-p", "no:cacheprovider"]
    else:
        command = ["-c", source]
    return subprocess.run(
        [sys.executable, *command], cwd=directory, env=child_environment(), capture_output=True, text=True,
        timeout=120,
    )  # fmt: skip


@pytest.mark.parametrize("index", range(len(PYTHON_BLOCKS)))
def test_every_python_block_runs_as_written(index, tmp_path, standin_url):
    proc = run_block(PYTHON_BLOCKS[index], tmp_path, standin_url)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_the_quickstart_prints_the_period_and_the_comparison(tmp_path, standin_url):
    (quickstart,) = [block for block in PYTHON_BLOCKS if README_URL in block]
    assert f'base_url="{README_URL}"' in quickstart
    first, second = run_block(quickstart, tmp_path, standin_url).stdout.splitlines()
    assert first.startswith("TR-2024-Q2 ")
    assert not second.startswith("not computed yet")


def test_the_quickstart_prints_what_the_readme_shows(tmp_path, standin_url):
    (quickstart,) = [block for block in PYTHON_BLOCKS if README_URL in block]
    (shown,) = re.findall(r"^Against the stand-in it prints:\n\n```text\n(.*?)^```$", README, re.M | re.S)
    assert run_block(quickstart, tmp_path, standin_url).stdout == shown

