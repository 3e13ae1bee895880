"""The package as it is installed and as its documents present it: the
version and metadata of the install, the module files' runtime, the tools
that the README, CONTRIBUTING.md and the docs name, and the guide's account
of the client's errors for a wrong timeout or URL. The README's code blocks
run in test_readme.py."""

import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

import veltrane
from helpers import run_python_ok
from veltrane.testing import StandInService

ROOT = Path(__file__).resolve().parent.parent
# What tells users and contributors which commands to run.
DOCUMENTS = [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *sorted((ROOT / "docs").rglob("*.md"))]


def guide_page(name):
    """The text of one page of the user guide."""
    return (ROOT / "docs" / "guide" / f"{name}.md").read_text(encoding="utf-8")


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

    def test_every_python_from_312_on_installs_it(self, metadata):
        # Each wheel carries modules built for its own version; the sdist builds on any of them.
        allowed = SpecifierSet(metadata["Requires-Python"])
        assert [v for v in ("3.11.9", "3.12.0", "3.12.8", "3.13.0", "3.14.0") if v in allowed] == [
            "3.12.0", "3.12.8", "3.13.0", "3.14.0"
        ]

    def test_the_tools_the_wheels_and_the_classifiers_name_the_same_versions(self, metadata):
        env = (ROOT / "tools" / "_env.sh").read_text()
        tools = re.search(r"^SUPPORTED_VERSIONS=\(([^)]*)\)", env, re.M).group(1).split()
        build = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["cibuildwheel"]["build"]
        wheels = ["3." + minor for minor in re.fullmatch(r"cp3\{([\d,]+)\}-.*", build).group(1).split(",")]
        classified = [
            c.rsplit(" :: ", 1)[1]
            for c in metadata.get_all("Classifier")
            if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)
        ]
        assert tools == wheels == classified == ["3.12", "3.13", "3.14", "3.15"]

    def test_license_file_is_installed(self):
        files = importlib.metadata.files("veltrane")
        licenses = [f for f in files if f.name == "LICENSE"]
        assert licenses and "MIT License" in licenses[0].read_text()

    def test_project_urls_name_only_the_service_that_exists(self, metadata):
        # No site, repository or issue tracker is published yet: the one
        # address is the service's own, the client's default.
        urls = dict(entry.split(", ", 1) for entry in metadata.get_all("Project-URL") or [])
        assert urls == {"Service API": veltrane.DEFAULT_BASE_URL}

    def test_classifiers_name_every_supported_version(self, metadata):
        versions = [c.rpartition(" :: ")[2] for c in metadata.get_all("Classifier")
                    if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]  # fmt: skip
        assert versions == ["3.12", "3.13", "3.14", "3.15"]

    def test_classifiers_name_status_and_systems(self, metadata):
        classifiers = metadata.get_all("Classifier")
        assert any(c.startswith("Development Status :: ") for c in classifiers)
        for system in ("POSIX :: Linux", "MacOS", "Microsoft :: Windows"):
            assert f"Operating System :: {system}" in classifiers

    def test_requests_is_the_only_runtime_dependency(self, metadata):
        runtime = [r for r in metadata.get_all("Requires-Dist") if "extra ==" not in r]
        assert [re.match(r"[A-Za-z0-9_.-]+", r).group(0) for r in runtime] == ["requests"]


# A compiler, by its name on PATH (as tools/wheel leaves them out).
COMPILER_NAME = re.compile(r"cc|c\+\+|c89.*|c99.*|cpp.*|gcc.*|g\+\+.*|clang.*|.*-gcc.*|.*-g\+\+.*|.*-cpp.*|.*-clang.*")


def path_without_compilers(folder):
    """A PATH folder of links to every program on this one but compilers."""
    folder.mkdir()
    for directory in ("/usr/local/bin", "/usr/bin", "/bin"):
        for tool in sorted(Path(directory).glob("*")):
            link = folder / tool.name
            if COMPILER_NAME.fullmatch(tool.name) or link.exists() or not os.access(tool, os.X_OK):
                continue
            link.symlink_to(tool)
    return str(folder)


@pytest.mark.slow
@pytest.mark.skipif(sys.platform != "linux", reason="the PATH without compilers is made of Linux's folders")
def test_a_source_build_without_a_compiler_says_what_it_needs(tmp_path):
    # pip builds from a copy of the sources, as from an sdist, with CMake and
    # Ninja still found; scikit-build-core sets CXX from Python's own build
    # settings, which name a compiler that is not there.
    source = tmp_path / "source"
    shutil.copytree(ROOT / "src", source / "src", ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    for name in ("CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE"):
        shutil.copy(ROOT / name, source / name)
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX")}
    env["PATH"] = path_without_compilers(tmp_path / "path")
    build = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--disable-pip-version-check", "--wheel-dir",
         tmp_path / "wheels", source],
        env=env, capture_output=True, text=True, timeout=900,
    )  # fmt: skip
    output = " ".join((build.stdout + build.stderr).split())
    assert build.returncode != 0, output
    assert "Building veltrane from source needs a C++20 compiler: GCC 10+, Clang 12+ or MSVC 2019+." in output
    assert "None was found." in output
    assert "Install one, then run the install again: on Debian or Ubuntu `apt-get install g++`" in output
    assert "Could not find compiler" not in output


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


@pytest.mark.parametrize(
    "tool", sorted({tool for path in DOCUMENTS for tool in re.findall(r"\./tools/([\w-]+)", path.read_text())})
)
def test_documented_tools_exist(tool):
    path = ROOT / "tools" / tool
    assert path.is_file() and os.access(path, os.X_OK)


@pytest.fixture(scope="module")
def standin():
    with StandInService() as service:
        yield service.url


def test_guide_timeout_error_is_the_one_requests_raises(standin):
    expected = re.search(r"`ValueError: (.*?)`", guide_page("timeouts")).group(1)
    client = veltrane.VeltraneClient(base_url=standin, timeout=0.5, max_retries=0)
    with pytest.raises(ValueError) as caught:
        client.health()
    assert str(caught.value) == expected


def test_guide_wrong_path_error_is_the_one_health_raises(standin):
    assert '`"[404] Not Found"`' in guide_page("client")
    client = veltrane.VeltraneClient(base_url=standin + "/v1", max_retries=0)
    with pytest.raises(veltrane.VeltraneNotComputedError) as caught:
        client.health()
    assert str(caught.value) == "[404] Not Found"
