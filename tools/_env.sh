# Shared by the tools/ scripts: finds Python 3.12 and prepares a virtual
# environment with the package and its test dependencies installed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

is_python312() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

find_python() {
    local candidate
    for candidate in "${PYTHON:-}" python3.12 python3; do
        if [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1 && is_python312 "$candidate"; then
            command -v "$candidate"
            return 0
        fi
    done
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
        if [ -x "$candidate" ] && is_python312 "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    echo "error: Python 3.12 not found; put python3.12 on PATH or set PYTHON" >&2
    return 1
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

# install_env DIR EXTRAS [pip install options...]: a venv in DIR with the
# package and the requirements of EXTRAS (comma-separated, may be empty).
# What is installed is recorded in DIR: a later call with unchanged inputs
# installs nothing, a changed source or build file always rebuilds the
# package, and requirements are added as the extras asked for grow.
install_env() {
    local venv="$1" extras="$2"
    shift 2
    local python pip inputs wanted built missing
    python="$(find_python)"
    if [ ! -x "$venv/bin/python" ]; then
        rm -f "$venv/.veltrane-requirements" "$venv/.veltrane-build"
        "$python" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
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

# make_env DIR [pip install options...]: a venv in DIR with ".[test]" installed.
make_env() {
    local venv="$1"
    shift
    install_env "$venv" test "$@"
}
