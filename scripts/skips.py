#!/usr/bin/env python3
"""Lists what the last ctest run in each build directory skipped, and why.

  scripts/skips.py BUILD_DIR...

ctest shows a binary that skipped a test as skipped (SKIP_RETURN_CODE) but
not which of its tests, nor why; GoogleTest's output, which ctest keeps in
Testing/Temporary/LastTest.log, has both:

  [ RUN      ] Suite.Case
  path/file.cpp:147: Skipped
  the reason, one or more lines

  [  SKIPPED ] Suite.Case (0 ms)

Prints one line per skipped test: "build: binary: Suite.Case: reason", or
"none".
"""
import pathlib
import re
import sys

TEST = re.compile(r"^\d+/\d+ Test: (\S+)$")
RUN = re.compile(r"^\[ RUN      \] (\S+)")
SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(")
SKIP_AT = re.compile(r": Skipped$")


def runs(log):
    """(binary, output lines) for each test in the log."""
    name, lines, inside = None, [], False
    for line in log.splitlines():
        line = line.rstrip("\r")
        m = TEST.match(line)
        if m:
            if name:
                yield name, lines
            name, lines, inside = m.group(1), [], False
        elif name is None:
            continue
        elif line == "Output:":
            inside = True
        elif line == "<end of output>":
            inside = False
        elif inside:
            lines.append(line)
    if name:
        yield name, lines


def skipped_cases(lines):
    """(case, reason) for each test GoogleTest reports as skipped."""
    case, reason, taking = None, [], False
    for line in lines:
        m = RUN.match(line)
        if m:
            case, reason, taking = m.group(1), [], False
            continue
        m = SKIPPED.match(line)
        if m:
            if case == m.group(1):
                yield case, " ".join(reason) or "(no reason given)"
            case, reason, taking = None, [], False
            continue
        if SKIP_AT.search(line):
            taking = True
        elif taking and line.strip():
            reason.append(line.strip())
        elif taking:
            taking = False


def main(dirs):
    listed = 0
    for d in dirs:
        log = pathlib.Path(d) / "Testing" / "Temporary" / "LastTest.log"
        if not log.exists():
            print(f"{d}: no ctest log")
            continue
        for name, lines in runs(log.read_text(errors="replace")):
            for case, reason in skipped_cases(lines):
                print(f"{d}: {name}: {case}: {reason}")
                listed += 1
    if not listed:
        print("none")


if __name__ == "__main__":
    main(sys.argv[1:])
