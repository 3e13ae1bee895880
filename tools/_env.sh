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

# make_env DIR [pip install options...]: a venv in DIR with ".[test,plot]" installed.
make_env() {
    local venv="$1"
    shift
    local python
    python="$(find_python)"
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$@" "$ROOT[test]"
}
