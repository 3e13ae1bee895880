#!/usr/bin/env bash
# Coverage-guided fuzzing of the compiled modules (the fuzz-native stage of
# tools/soak). Usage: fuzz/native.sh SECONDS OUTDIR [TARGET...]
#
#  1. .venv-fuzz (VELTRANE_FUZZ_VENV overrides) gets atheris, built from its
#     source against the machine's clang and libFuzzer, and requests.
#  2. The modules are built with clang++ and
#     -fsanitize=fuzzer-no-link,address,undefined into build/fuzz-native
#     (flags on the cmake command line; CMakeLists.txt is not involved).
#  3. One runtime is linked from libFuzzer and the ASan runtime with its C++
#     part (UBSan's C++ checks live there; atheris's own preload lacks it),
#     and preloaded into the interpreter, so that the coverage counters of
#     the modules reach libFuzzer.
#  4. Each target of fuzz/targets.py runs in its own process for SECONDS,
#     all at once, starting from the seed corpus fuzz/corpus/TARGET and the
#     corpus the earlier runs grew (build/fuzz-native/corpus/TARGET, where
#     new inputs go). A finding is saved as OUTDIR/TARGET/crash-* with the
#     output in OUTDIR/TARGET.log; replay it with
#     fuzz/native.sh 0 OUTDIR --replay TARGET FILE...
#
# fuzz/native.sh 0 OUTDIR --merge-seeds adds to fuzz/corpus/TARGET the
# fewest grown inputs that reach what the grown corpus reaches.
#
# Exits non-zero when any target found something or did not run.
source "$(dirname "$0")/../tools/_env.sh"
SECONDS_EACH="${1:?usage: fuzz/native.sh SECONDS OUTDIR [TARGET...]}"
OUT="${2:?usage: fuzz/native.sh SECONDS OUTDIR [TARGET...]}"
shift 2
VENV="${VELTRANE_FUZZ_VENV:-$ROOT/.venv-fuzz}"
BUILD="$ROOT/build/fuzz-native"
ATHERIS_VERSION=3.0.0

CLANGXX="$(command -v clang++ || command -v clang++-14 || true)"
CLANG="$(command -v clang || command -v clang-14 || true)"
if [ -z "$CLANGXX" ] || [ -z "$CLANG" ]; then
    echo "error: clang and clang++ are needed (apt-get install clang lld libclang-rt-14-dev libfuzzer-14-dev)" >&2
    exit 2
fi
RUNTIME_DIR="$(dirname "$("$CLANG" -print-file-name=libclang_rt.asan-x86_64.a)")"
for archive in libclang_rt.asan-x86_64.a libclang_rt.asan_cxx-x86_64.a libclang_rt.fuzzer_no_main-x86_64.a; do
    if [ ! -f "$RUNTIME_DIR/$archive" ]; then
        echo "error: $RUNTIME_DIR/$archive missing (apt-get install libclang-rt-14-dev libfuzzer-14-dev)" >&2
        exit 2
    fi
done

# 1. atheris, built here: its wheels carry a libFuzzer of their own. The
# targets run on 3.12 unless PYTHON names another interpreter.
PYTHON="${PYTHON:-$(python_for 3.12 || true)}"
if [ ! -x "$VENV/bin/python" ]; then
    "$(find_python)" -m venv "$VENV"
fi
PY="$VENV/bin/python"
if ! "$PY" -c "import atheris, requests" >/dev/null 2>&1; then
    "$PY" -m pip install --quiet --disable-pip-version-check --upgrade pip
    CLANG_BIN="$CLANG" CC="$CLANG" CXX="$CLANGXX" "$PY" -m pip install --quiet --disable-pip-version-check \
        --no-binary atheris "atheris==$ATHERIS_VERSION" requests
fi
SITE="$("$PY" -c 'import atheris; print(atheris.path())')"

# 2. The instrumented modules, laid out as a package.
SANITIZE="-fsanitize=fuzzer-no-link,address,undefined"
cmake -S "$ROOT" -B "$BUILD/build" -DPython_EXECUTABLE="$PY" -DCMAKE_CXX_COMPILER="$CLANGXX" \
    -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer $SANITIZE -fno-sanitize-recover=all" \
    -DCMAKE_MODULE_LINKER_FLAGS="$SANITIZE" >"$BUILD.cmake.log"
cmake --build "$BUILD/build" -j "$(nproc)" -- --no-print-directory >>"$BUILD.cmake.log"
mkdir -p "$BUILD/pkg/veltrane"
ln -sf "$ROOT"/src/veltrane/*.py "$ROOT"/src/veltrane/*.pyi "$ROOT"/src/veltrane/py.typed "$BUILD/pkg/veltrane/"
ln -sf "$BUILD"/build/*.so "$BUILD/pkg/veltrane/"
[ ! -d "$ROOT/src/veltrane/testing" ] || ln -sfn "$ROOT/src/veltrane/testing" "$BUILD/pkg/veltrane/testing"

# 3. The preloaded runtime: libFuzzer (atheris's copy, upgraded where its
#    install found it old) and ASan without its preinit part.
RUNTIME="$BUILD/runtime.so"
if [ ! -f "$RUNTIME" ]; then
    scratch="$(mktemp -d)"
    cp "$RUNTIME_DIR/libclang_rt.asan-x86_64.a" "$scratch/asan.a"
    ar d "$scratch/asan.a" asan_preinit.cpp.o
    "$CLANGXX" -shared -o "$RUNTIME" -Wl,--whole-archive "$SITE/libclang_rt.fuzzer_no_main-x86_64.a" \
        "$scratch/asan.a" "$RUNTIME_DIR/libclang_rt.asan_cxx-x86_64.a" -Wl,--no-whole-archive -lpthread -ldl
    rm -rf "$scratch"
fi

export PYTHONPATH="$BUILD/pkg"
export LD_PRELOAD="$RUNTIME"
export PYTHONMALLOC=malloc
export PYTHONHASHSEED=0
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

if [ "${1:-}" = --replay ]; then
    shift
    exec "$PY" "$ROOT/fuzz/targets.py" "$@"
fi
if [ "${1:-}" = --merge-seeds ]; then
    for target in records errors binder client; do
        mkdir -p "$ROOT/fuzz/corpus/$target"
        "$PY" "$ROOT/fuzz/run.py" "$target" -set_cover_merge=1 "$ROOT/fuzz/corpus/$target" "$BUILD/corpus/$target" \
            >"$OUT.merge-$target.log" 2>&1 || { echo "merge of $target failed, see $OUT.merge-$target.log" >&2; exit 1; }
        echo "$target: $(ls "$ROOT/fuzz/corpus/$target" | wc -l) seeds"
    done
    exit 0
fi

# 4. The targets, side by side.
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(records errors binder client)
mkdir -p "$OUT"
pids=()
for target in "${TARGETS[@]}"; do
    mkdir -p "$OUT/$target" "$BUILD/corpus/$target"
    seeds=()
    [ -d "$ROOT/fuzz/corpus/$target" ] && seeds=("$ROOT/fuzz/corpus/$target")
    "$PY" "$ROOT/fuzz/run.py" "$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
        -timeout=20 -rss_limit_mb=4096 -max_len=1024 -artifact_prefix="$OUT/$target/" \
        "$BUILD/corpus/$target" "${seeds[@]}" >"$OUT/$target.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "fuzz-native: ${TARGETS[$i]} stopped with a finding, see $OUT/${TARGETS[$i]}.log" >&2
        status=1
    fi
done
"$(find_python)" "$ROOT/tools/soak.py" --fuzz-native "$OUT"
exit $status
