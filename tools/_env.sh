# Shared by the tools/ scripts: finds the supported Pythons and prepares
# virtual environments with the package and its test dependencies installed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The CPython versions the package is built and tested for, oldest first.
SUPPORTED_VERSIONS=(3.12 3.13 3.14 3.15)

# is_one_of VALUE ITEM...: true when VALUE is one of the items.
is_one_of() {
    local value="$1" item
    shift
    for item in "$@"; do
        [ "$value" = "$item" ] && return 0
    done
    return 1
}

source "$ROOT/tools/_sid.sh"

# The "major.minor" of the interpreter $1, or nothing when it does not run
# (a pyenv shim of a version that is not selected fails here).
version_of() {
    if is_sid_python "$1"; then
        echo "${1##*python}"
        return
    fi
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

is_supported() { is_one_of "$1" "${SUPPORTED_VERSIONS[@]}"; }

# python_for VERSION: the path of a working interpreter of that version:
# pythonX.Y on PATH, else the newest pyenv installation of it, else the one
# in the Debian chroot (a name for sid_rerun, see _sid.sh).
python_for() {
    local version="$1" candidate
    candidate="$(command -v "python$version" 2>/dev/null || true)"
    if [ -n "$candidate" ] && [ "$(version_of "$candidate")" = "$version" ]; then
        echo "$candidate"
        return 0
    fi
    for candidate in $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -rV); do
        if [ -x "$candidate" ] && [ "$(version_of "$candidate")" = "$version" ]; then
            echo "$candidate"
            return 0
        fi
    done
    if [ -z "${VELTRANE_IN_SID:-}" ] && sid_carries "$version"; then
        sid_python "$version"
        return 0
    fi
    return 1
}

# The interpreter that PYTHON names, checked; fails with a message otherwise.
# PYTHON may also be a bare version ("3.14"), found as the tools find it.
given_python() {
    local path version=""
    if [[ "$PYTHON" =~ ^3\.[0-9]+$ ]]; then
        is_supported "$PYTHON" || { echo "error: Python $PYTHON is not supported: ${SUPPORTED_VERSIONS[*]}" >&2; return 1; }
        python_for "$PYTHON" || { echo "error: Python $PYTHON not found" >&2; return 1; }
        return
    fi
    path="$(command -v "$PYTHON" 2>/dev/null || true)"
    if [ -n "$path" ]; then
        version="$(version_of "$path")"
    fi
    if [ -z "$version" ]; then
        echo "error: PYTHON=$PYTHON does not run" >&2
        return 1
    fi
    if ! is_supported "$version"; then
        echo "error: PYTHON=$PYTHON is Python $version; supported: ${SUPPORTED_VERSIONS[*]}" >&2
        return 1
    fi
    echo "$path"
}

# The interpreters a tool that covers every version runs on, one per line:
# the one PYTHON names, or one of each supported version. A version that
# cannot be found fails the run: a run that quietly skipped one would pass
# for the package on a version it never saw.
pythons() {
    if [ -n "${PYTHON:-}" ]; then
        given_python
        return
    fi
    local version found missing=()
    for version in "${SUPPORTED_VERSIONS[@]}"; do
        if found="$(python_for "$version")"; then
            echo "$found"
        else
            missing+=("$version")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "error: Python ${missing[*]} not found: put python${missing[0]} on PATH, install it with pyenv," \
            "or set PYTHON to run on one interpreter only" >&2
        return 1
    fi
}

# Sets INTERPRETERS to what pythons prints, or ends the run when it fails.
select_pythons() {
    local found
    found="$(pythons)" || exit 1
    mapfile -t INTERPRETERS <<<"$found"
}

# The one interpreter of a tool that needs only one: the one PYTHON names,
# else the newest supported version found on this machine, else the newest
# in the Debian chroot (a tool then runs itself there: see run_in_sid_if).
find_python() {
    if [ -n "${PYTHON:-}" ]; then
        given_python
        return
    fi
    local index found sid=""
    for ((index = ${#SUPPORTED_VERSIONS[@]} - 1; index >= 0; index--)); do
        found="$(python_for "${SUPPORTED_VERSIONS[index]}")" || continue
        if ! is_sid_python "$found"; then
            echo "$found"
            return 0
        fi
        [ -n "$sid" ] || sid="$found"
    done
    if [ -n "$sid" ]; then
        echo "$sid"
        return 0
    fi
    echo "error: none of Python ${SUPPORTED_VERSIONS[*]} found: put one on PATH, install it with pyenv," \
        "or set PYTHON" >&2
    return 1
}

# run_in_sid_if PYTHON TOOL [ARGS...]: when PYTHON is the chroot's, runs TOOL
# there with its arguments and ends this run with its status.
run_in_sid_if() {
    local python="$1"
    shift
    if is_sid_python "$python"; then
        local status=0
        sid_rerun "$python" "$@" || status=$?
        exit $status
    fi
}

# venv_for PYTHON [PREFIX]: the environment of that interpreter's version,
# PREFIX-X.Y (PREFIX defaults to .venv in the checkout).
venv_for() {
    echo "${2:-$ROOT/.venv}-$(version_of "$1")"
}

# What an environment needs, from pyproject.toml: the runtime requirements and
# those of the extras named (comma-separated) one per line, then a line
# "build <hash>" with the hash of everything the build of the package reads
# (its sources, the build files, the interpreter and the pip options given).
env_inputs() {
    local python="$1" extras="$2"
    shift 2
    "$python" - "$ROOT" "$extras" "$@" <<'EOF'
import hashlib, sys, tomllib
from pathlib import Path

root, extras, options = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
requirements = list(project.get("dependencies", []))
for extra in filter(None, extras.split(",")):
    requirements += project["optional-dependencies"][extra]
digest = hashlib.sha256(repr((sys.executable, sys.version, options)).encode())
inputs = ["CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE"]
inputs += sorted(str(p.relative_to(root)) for p in (root / "src").rglob("*")
                 if p.is_file() and "__pycache__" not in p.parts)
for name in inputs:
    path = root / name
    digest.update(name.encode() + b"\0" + (path.read_bytes() if path.exists() else b"") + b"\0")
print("\n".join(dict.fromkeys(requirements)))
print("build", digest.hexdigest())
EOF
}

# install_env PYTHON DIR EXTRAS [pip install options...]: a venv of PYTHON in
# DIR with the package and the requirements of EXTRAS (comma-separated, may
# be empty). What is installed is recorded in DIR: a later call with
# unchanged inputs installs nothing, a changed source or build file always
# rebuilds the package, and requirements are added as the extras asked for
# grow. A DIR made by another interpreter is made anew.
install_env() {
    local python="$1" venv="$2" extras="$3"
    shift 3
    local pip inputs wanted built missing
    if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/.veltrane-python" 2>/dev/null)" != "$python" ]; then
        rm -rf "$venv"
    fi
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
        echo "$python" >"$venv/.veltrane-python"
    fi
    pip=("$venv/bin/python" -m pip install --quiet --disable-pip-version-check)
    inputs="$(env_inputs "$python" "$extras" "$@")"
    wanted="$(grep -v '^build ' <<<"$inputs")"
    built="$(grep '^build ' <<<"$inputs")"
    touch "$venv/.veltrane-requirements"
    missing="$(grep -v -x -F -f "$venv/.veltrane-requirements" <<<"$wanted" || true)"
    if [ -n "$missing" ]; then
        mapfile -t lines <<<"$missing"
        "${pip[@]}" "${lines[@]}"
        printf '%s\n' "${lines[@]}" >>"$venv/.veltrane-requirements"
    fi
    if [ "$built" != "$(cat "$venv/.veltrane-build" 2>/dev/null)" ] \
        || ! "$venv/bin/python" -c 'import veltrane._client' >/dev/null 2>&1; then
        rm -f "$venv/.veltrane-build"
        "${pip[@]}" --no-deps "$@" "$ROOT"
        echo "$built" >"$venv/.veltrane-build"
    fi
}

# make_env PYTHON DIR [pip install options...]: a venv in DIR with ".[test]" installed.
make_env() {
    local python="$1" venv="$2"
    shift 2
    install_env "$python" "$venv" test "$@"
}
