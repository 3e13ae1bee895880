"""Summary of a tools/soak run: reads the stage logs and the figures that
the tests appended, prints them, and exits non-zero when errors were found.

Usage: python tools/soak.py DIR                 (the soak's output directory)
       python tools/soak.py --fuzz-native DIR   (only the figures of the
                                                 native fuzz targets in DIR)
"""

import json
import re
import sys
from pathlib import Path

STAGES = ("valgrind", "fuzz", "stress")
# pytest's last line, e.g. "2 failed, 931 passed, 1 skipped in 812.40s (0:13:32)"
RESULT_WORD = re.compile(r"(\d+) (passed|failed|errors?|skipped|xfailed|xpassed|deselected)")
MEMCHECK_ERRORS = re.compile(r"ERROR SUMMARY: (\d+) errors")
# libFuzzer's status lines, e.g. "#81920  pulse  cov: 1017 ft: 3412 corp: 388/21Kb ..."
LIBFUZZER_STATUS = re.compile(r"^#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)/(\S+)", re.M)
LIBFUZZER_STAT = re.compile(r"^stat::(\w+):\s+(\d+)", re.M)
FINDING_FILES = ("crash-*", "timeout-*", "oom-*", "leak-*")
# What a finding's log names first: a mismatch with the reference, a sanitizer report, a
# Python exception that escaped a target.
FINDING_LINE = re.compile(
    r"^(Mismatch: .*|==\d+==ERROR: .*|SUMMARY: (?:Address|UndefinedBehavior)Sanitizer.*"
    r"|\S*runtime error: .*|\w+Error: .*)$",
    re.M,
)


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


def fuzz_native_targets(out):
    """One entry per target log of a fuzz-native run: its last libFuzzer
    figures and its findings."""
    targets = []
    for log_path in sorted(out.glob("*.log")):
        name = log_path.stem
        log = log_path.read_text(errors="replace")
        statuses = LIBFUZZER_STATUS.findall(log)
        stats = {key: int(value) for key, value in LIBFUZZER_STAT.findall(log)}
        last = statuses[-1] if statuses else ("0", "0", "0", "0", "0b")
        findings = sorted(path.name for pattern in FINDING_FILES for path in (out / name).glob(pattern))
        first = FINDING_LINE.search(log) if findings or not statuses else None
        targets.append(
            {
                "target": name,
                "executions": stats.get("number_of_executed_units", int(last[0])),
                "per_second": stats.get("average_exec_per_sec", 0),
                "cov": int(last[1]),
                "ft": int(last[2]),
                "corpus": f"{last[3]} inputs, {last[4]}",
                "findings": findings,
                "ran": bool(statuses),
                "first": first.group(1)[:300] if first else "",
            }
        )
    return targets


def print_fuzz_native(targets):
    """Prints the table; returns the number of findings (a target that did
    not run counts as one)."""
    found = 0
    for t in targets:
        state = "did not run" if not t["ran"] else f"{len(t['findings'])} findings"
        print(
            f"  {t['target']:<9} {t['executions']:>10} runs {t['per_second']:>6}/s  "
            f"cov {t['cov']:>5} ft {t['ft']:>6}  corpus {t['corpus']:<20} {state}"
        )
        for finding in t["findings"]:
            print(f"    {finding}")
        if t["first"]:
            print(f"    {t['first']}")
        found += len(t["findings"]) + (0 if t["ran"] else 1)
    total = sum(t["executions"] for t in targets)
    print(f"fuzz-native: {total} executions over {len(targets)} targets, {found} findings")
    return found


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

    native_targets = fuzz_native_targets(out / "fuzz-native") if (out / "fuzz-native").is_dir() else []
    if (out / "fuzz-native.status").exists():
        status = int((out / "fuzz-native.status").read_text())
        seconds = int((out / "fuzz-native.seconds").read_text())
        if not native_targets and status != 0:
            incomplete.append(f"fuzz-native (exit status {status}, see fuzz-native.log)")
        result = "ok" if status == 0 else f"exit status {status}"
        rows.append(("fuzz-native", result, f"{len(native_targets)} targets", f"{seconds} s"))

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
    if native_targets:
        print("  native fuzzing (libFuzzer figures; cov: edges, ft: features)")
        errors += print_fuzz_native(native_targets)
    print(f"  logs: {out}")
    return 1 if errors else 0


if __name__ == "__main__":
    if sys.argv[1] == "--fuzz-native":
        sys.exit(1 if print_fuzz_native(fuzz_native_targets(Path(sys.argv[2]))) else 0)
    sys.exit(main(Path(sys.argv[1])))
