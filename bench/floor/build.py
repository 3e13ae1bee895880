"""Builds the benchmark's floor helper, bench/floor/floor.cpp, into build/bench-floor.

    python3.12 bench/floor/build.py

No build system: one compiler call (the helper and the frame file it
needs) with the interpreter's own include directory and extension suffix.
bench/run.py calls ensure_built(), which rebuilds only when a source is
newer than the module. The helper is not part of the package and never goes
into its wheel.
"""

from __future__ import annotations

import os
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
FRAME = ROOT / "src" / "frame"
# The frame's Ref and Constant; Constant's constructor lives in constants.cpp.
COMPILED = [HERE / "floor.cpp", FRAME / "constants.cpp"]
SOURCES = [*COMPILED, FRAME / "ref.h", FRAME / "constants.h"]
OUT_DIR = ROOT / "build" / "bench-floor"
MODULE = OUT_DIR / f"_bench_floor{sysconfig.get_config_var('EXT_SUFFIX')}"


def command(output: Path) -> list[str]:
    compiler = os.environ.get("CXX", "c++")
    return [*shlex.split(compiler), "-std=c++20", "-O2", "-g", "-fPIC", "-shared", "-Wall", "-Wextra",
            "-fvisibility=hidden", f"-I{sysconfig.get_path('include')}", *map(str, COMPILED), "-o", str(output)]


def ensure_built() -> Path:
    """The directory holding a fresh build of the helper (built if needed)."""
    if not MODULE.exists() or MODULE.stat().st_mtime < max(s.stat().st_mtime for s in SOURCES):
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        # Built aside and renamed into place: a running benchmark keeps the
        # module it mapped, instead of seeing it rewritten under it.
        fresh = MODULE.with_name(f"{MODULE.name}.{os.getpid()}.tmp")
        result = subprocess.run(command(fresh), capture_output=True, text=True)
        if result.returncode != 0 or result.stderr.strip():
            sys.stderr.write(result.stderr)
            if result.returncode != 0:
                fresh.unlink(missing_ok=True)
                raise SystemExit("building the floor helper failed")
        os.replace(fresh, MODULE)
    return OUT_DIR


if __name__ == "__main__":
    print(ensure_built())
