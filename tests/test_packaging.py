"""The package as it is installed and as the README presents it: the version
and metadata of the install, the module files' runtime, and the README's
commands and usage snippet run as written against the local stand-in."""

import importlib.metadata
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

import veltrane
from helpers import run_python_ok

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")

# The stand-in of the service as a command: `python -m STANDIN --port N`.
STANDIN = "veltrane.testing"


def readme_section(title):
    """The text of one `## title` section of the README, up to the next one."""
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", README, re.M | re.S)
    assert match, f"README has no section {title!r}"
    return match.group(1)


@pytest.fixture(scope="module")
def metadata():
    return importlib.metadata.metadata("veltrane")


class TestInstalledMetadata:
    def test_version_is_the_installed_distributions(self):
        assert veltrane.__version__ == importlib.metadata.version("veltrane")

    def test_changelog_names_the_version_as_its_latest_release(self):
        releases = re.findall(r"^## \[(\d[^\]]*)\]", (ROOT / "CHANGELOG.md").read_text(), re.M)
        assert releases and releases[0] == veltrane.__version__

    @pytest.mark.parametrize(
        "field, expected",
        [
            ("License-Expression", ["MIT"]),
            ("License-File", ["LICENSE"]),
        ],
    )
    def test_field(self, metadata, field, expected):
        assert metadata.get_all(field) == expected

    def test_only_python_312_installs_it(self, metadata):
        # The modules are built for the ABI of 3.12 alone.
        allowed = SpecifierSet(metadata["Requires-Python"])
        assert [v for v in ("3.11.9", "3.12.0", "3.12.8", "3.13.0") if v in allowed] == ["3.12.0", "3.12.8"]

    def test_license_file_is_installed(self):
        files = importlib.metadata.files("veltrane")
        licenses = [f for f in files if f.name == "LICENSE"]
        assert licenses and "MIT License" in licenses[0].read_text()

    def test_project_urls(self, metadata):
        urls = dict(entry.split(", ", 1) for entry in metadata.get_all("Project-URL"))
        assert {"Homepage", "Documentation", "Changelog", "Issues"} <= urls.keys()
        assert all(url.startswith("https://") for url in urls.values())

    def test_classifiers_name_status_and_systems(self, metadata):
        classifiers = metadata.get_all("Classifier")
        assert any(c.startswith("Development Status :: ") for c in classifiers)
        for system in ("POSIX :: Linux", "MacOS", "Microsoft :: Windows"):
            assert f"Operating System :: {system}" in classifiers

    def test_requests_is_the_only_runtime_dependency(self, metadata):
        runtime = [r for r in metadata.get_all("Requires-Dist") if "extra ==" not in r]
        assert [re.match(r"[A-Za-z0-9_.-]+", r).group(0) for r in runtime] == ["requests"]


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="reads the process map of Linux")
@pytest.mark.skipif("VELTRANE_SANITIZED" in os.environ, reason="the sanitizer build keeps the shared runtime")
def test_modules_load_no_shared_cxx_runtime():
    # Loading libstdc++ and libgcc_s would cost every import more than the
    # modules themselves do.
    out = run_python_ok(
        """
        import requests

        def libraries():
            with open("/proc/self/maps") as maps:
                return {line.split()[-1] for line in maps if "/" in line}

        before = libraries()
        import veltrane._client
        print(*sorted(libraries() - before), sep="\\n")
        """
    )
    loaded = [Path(path).name for path in out.split()]
    assert any(name.startswith("_client.") for name in loaded), loaded
    assert not [name for name in loaded if name.startswith(("libstdc++", "libgcc_s", "libc++"))]


@pytest.mark.parametrize("tool", sorted(set(re.findall(r"\./tools/([\w-]+)", README))))
def test_readme_tools_exist(tool):
    path = ROOT / "tools" / tool
    assert path.is_file() and os.access(path, os.X_OK)


def readme_standin_command():
    """The README's command that starts the stand-in, as an argument list."""
    commands = re.findall(rf"^    (\S+ -m {re.escape(STANDIN)} .*)$", readme_section("Usage"), re.M)
    assert len(commands) == 1, commands
    return commands[0].split()


@pytest.fixture(scope="module")
def readme_standin(tmp_path_factory):
    """The stand-in started by the README's command, with this interpreter, away
    from the repository, on a free port instead of the README's fixed one.
    Yields the URL it serves."""
    python, *args = readme_standin_command()
    assert python == ".venv/bin/python"
    args[args.index("--port") + 1] = "0"
    # A development build on a relative PYTHONPATH must still be found there.
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    proc = subprocess.Popen(
        [sys.executable, *args], cwd=tmp_path_factory.mktemp("elsewhere"), env=env, stdout=subprocess.PIPE, text=True
    )
    # A stand-in that never prints would block the read below: kill it, and
    # the read ends with nothing.
    watchdog = threading.Timer(30, proc.kill)
    watchdog.start()
    try:
        banner = proc.stdout.readline()
        watchdog.cancel()
        url = re.search(r"http://127\.0\.0\.1:\d+", banner)
        assert url, f"the stand-in did not print its URL: {banner!r}"
        yield url.group(0)
    finally:
        watchdog.cancel()
        proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()


def test_readme_usage_snippet_runs_against_the_standin(readme_standin):
    section = readme_section("Usage")
    assert "serving on http://127.0.0.1:8000" in section and '"demo-key"' in section
    (snippet,) = re.findall(r"```python\n(.*?)```", section, re.S)
    assert 'base_url="http://127.0.0.1:8000"' in snippet and 'api_key="demo-key"' in snippet
    out = run_python_ok(snippet.replace("http://127.0.0.1:8000", readme_standin))
    first, second = out.splitlines()
    assert first.startswith("TR-2024-Q2 ")
    assert not second.startswith("not computed yet")


def test_readme_timeout_error_is_the_one_requests_raises(readme_standin):
    expected = re.search(r"`ValueError: (.*?)`", readme_section("API")).group(1)
    client = veltrane.VeltraneClient(base_url=readme_standin, timeout=0.5, max_retries=0)
    with pytest.raises(ValueError) as caught:
        client.health()
    assert str(caught.value) == expected


def test_readme_wrong_path_error_is_the_one_health_raises(readme_standin):
    assert '`"[404] Not Found"`' in readme_section("API")
    client = veltrane.VeltraneClient(base_url=readme_standin + "/v1", max_retries=0)
    with pytest.raises(veltrane.VeltraneNotComputedError) as caught:
        client.health()
    assert str(caught.value) == "[404] Not Found"
