"""The native fuzzer's seed corpus, replayed on the ordinary build.

Each seed is one case the coverage-guided fuzzer found worth keeping. The
targets compare the compiled modules with the reference SDK, which states the
rules, so replaying the corpus here turns every behaviour the fuzzer has
reached into a regression check of the build under test.
"""

import pathlib
import sys

import pytest

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "fuzz"
CORPUS = FUZZ / "corpus"
if not CORPUS.is_dir():
    # The sdist leaves the corpus out: the fuzzer's own repository keeps it.
    pytest.skip("the seed corpus is not in this tree", allow_module_level=True)

SEEDS = sorted((target.name, seed) for target in CORPUS.iterdir() if target.is_dir() for seed in target.iterdir())


@pytest.fixture(scope="module")
def targets():
    sys.path.insert(0, str(FUZZ))
    try:
        import targets as module
    finally:
        sys.path.remove(str(FUZZ))
    return module


@pytest.mark.parametrize("target", sorted({name for name, _ in SEEDS}))
def test_corpus_replays_without_a_mismatch(targets, target):
    seeds = [seed for name, seed in SEEDS if name == target]
    assert seeds
    for seed in seeds:
        try:
            targets.replay(target, seed.read_bytes())
        except targets.Mismatch as mismatch:
            pytest.fail(f"{target} seed {seed.name}: {mismatch}")
