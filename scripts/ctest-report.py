#!/usr/bin/env python3
"""Short forms of ctest's output for scripts/test.sh and .ci/run.

  ctest-report.py lines            filters ctest's output on stdin: one line per finished test,
                                   status, time and name, without ctest's padding to the longest
                                   name; the "Start" lines of a parallel run are dropped.
  ctest-report.py summary RUN=FILE ...
                                   reads the JUnit files that `ctest --output-junit FILE` wrote
                                   (RUN names the run, for example the build directory) and prints
                                   the passed, failed and skipped tests, each skipped one with the
                                   reason it gave (GTEST_SKIP), in lines of at most 100 columns.
"""
import re
import sys
import textwrap
import xml.etree.ElementTree as ElementTree

WIDTH = 100

RESULT = re.compile(r"^\s*\d+/\d+\s+Test\s+#\d+:\s+(\S+)\s+\.*\s*(\**)\s*(.*?)\s+([\d.]+)\s+sec\s*$")
START = re.compile(r"^\s*Start\s+\d+:\s|^Internal ctest changing into directory")


def lines():
    for line in sys.stdin:
        line = line.rstrip("\n")
        if START.match(line):
            continue
        match = RESULT.match(line)
        if match:
            name, stars, status, seconds = match.groups()
            if status == "Passed" and not stars:
                word, extra = "ok", ""
            elif status == "Skipped":
                word, extra = "skip", ""
            else:
                word, extra = "FAIL", "" if status == "Failed" else f" ({status})"
            line = f"  {word:<5}{float(seconds):7.2f}s  {name}{extra}"
        print(line, flush=True)


def skip_reason(case):
    """The text a GTEST_SKIP gave: the lines between "file:line: Skipped" and "[  SKIPPED ]"."""
    out = case.findtext("system-out") or ""
    reason = []
    taking = False
    for line in out.splitlines():
        if taking:
            if line.startswith("[  SKIPPED ]"):
                break
            if line.strip():
                reason.append(line.strip())
        elif line.rstrip().endswith(": Skipped"):
            taking = True
    if reason:
        return " ".join(reason)
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    return message or "no reason given"


def wrapped(text, indent):
    return textwrap.fill(text, WIDTH, initial_indent=indent, subsequent_indent=indent + "    ",
                         break_on_hyphens=False, break_long_words=False)


def summary(arguments):
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    failed, skipped, counts = [], [], []
    for argument in arguments:
        run, _, path = argument.partition("=")
        try:
            root = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            counts.append(f"  {run}: no test results ({error})")
            totals["failed"] += 1
            continue
        passed = fail = skip = 0
        for case in root.iter("testcase"):
            name = case.get("name", "?")
            status = case.get("status", "")
            if case.find("failure") is not None or status == "fail":
                fail += 1
                failed.append(f"{run}: {name}")
            elif case.find("skipped") is not None or status in ("notrun", "disabled"):
                skip += 1
                skipped.append((f"{run}: {name}", skip_reason(case)))
            else:
                passed += 1
        counts.append(f"  {run}: {passed} passed, {fail} failed, {skip} skipped")
        totals["passed"] += passed
        totals["failed"] += fail
        totals["skipped"] += skip
    print("== test summary")
    for line in counts:
        print(line)
    print(f"  all runs: {totals['passed']} passed, {totals['failed']} failed, "
          f"{totals['skipped']} skipped")
    if skipped:
        print("  skipped, and why:")
        for name, reason in skipped:
            print(wrapped(f"{name}: {reason}", "    "))
    if failed:
        print("  failed:")
        for name in failed:
            print(wrapped(name, "    "))
    return 1 if totals["failed"] else 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "lines":
        lines()
        return 0
    if len(sys.argv) >= 3 and sys.argv[1] == "summary":
        return summary(sys.argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
