"""Summary of a tools/soak run: reads the stage logs and the figures that
the tests appended, prints them, and exits non-zero when errors were found.

Usage: python tools/soak.py DIR   (the soak's output directory)
"""

import json
import re
import sys
from pathlib import Path

STAGES = ("valgrind", "fuzz", "stress")
# pytest's last line, e.g. "2 failed, 931 passed, 1 skipped in 812.40s (0:13:32)"
RESULT_WORD = re.compile(r"(\d+) (passed|failed|errors?|skipped|xfailed|xpassed|deselected)")
MEMCHECK_ERRORS = re.compile(r"ERROR SUMMARY: (\d+) errors")


def pytest_counts(log):
    counts = {}
    for line in reversed(log.splitlines()):
        found = RESULT_WORD.findall(line)
        if found and (" in " in line or "no tests ran" in line):
            for number, word in found:
                counts[word.rstrip("s") if word.startswith("error") else word] = int(number)
            break
    return counts


def memcheck_errors(out):
    """Errors that memcheck reported, over every process it watched."""
    total, processes = 0, 0
    for path in sorted(out.glob("valgrind.*.memcheck")):
        processes += 1
        found = MEMCHECK_ERRORS.findall(path.read_text(errors="replace"))
        total += int(found[-1]) if found else 0
    return total, processes


def figures(out):
    sums = {"fuzz_cases": 0, "faults_injected": 0, "calls": 0}
    path = out / "figures.jsonl"
    if path.exists():
        for line in path.read_text().splitlines():
            for key, value in json.loads(line).items():
                sums[key] = sums.get(key, 0) + value
    return sums


def main(out):
    rows, test_failures, incomplete = [], 0, []
    memory_errors, processes = memcheck_errors(out)
    for stage in STAGES:
        if (out / f"{stage}.skipped").exists():
            rows.append((stage, "skipped: " + (out / f"{stage}.skipped").read_text().strip(), "", ""))
            continue
        if not (out / f"{stage}.status").exists():
            continue
        status = int((out / f"{stage}.status").read_text())
        seconds = int((out / f"{stage}.seconds").read_text())
        counts = pytest_counts((out / f"{stage}.log").read_text(errors="replace"))
        failed = counts.get("failed", 0) + counts.get("error", 0)
        test_failures += failed
        if not counts or (status not in (0, 1) and not (stage == "valgrind" and status == 99)):
            incomplete.append(f"{stage} (exit status {status})")
        result = "ok" if status == 0 else f"exit status {status}"
        tests = f"{counts.get('passed', 0)} passed, {failed} failed"
        rows.append((stage, result, tests, f"{seconds} s"))

    numbers = figures(out)
    errors = memory_errors + test_failures + len(incomplete)
    print()
    print("soak summary")
    for stage, result, tests, seconds in rows:
        print(f"  {stage:<9} {result:<16} {tests:<26} {seconds}")
    print(f"  cases tried:     {numbers['fuzz_cases']}")
    print(f"  faults injected: {numbers['faults_injected']}")
    print(f"  calls made:      {numbers['calls']}")
    print(
        f"  errors found:    {errors} (memory errors {memory_errors} in {processes} processes under valgrind, "
        f"failed tests {test_failures}, stages that did not finish {len(incomplete)})"
    )
    for stage in incomplete:
        print(f"    did not finish: {stage}")
    print(f"  logs: {out}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))
