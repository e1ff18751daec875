#!/usr/bin/env bash
# Builds one preset (debug by default; asan for the sanitizer build) and runs every test. The
# Debian packages of the test set (scripts/install-deps.sh test) are installed first when one is
# missing. The closing line counts the tests and names the end-to-end cases that were skipped,
# which CTest counts as passed.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
if [ -n "$(scripts/install-deps.sh --missing test)" ]; then
  scripts/install-deps.sh test
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

build="build/$preset"
rm -rf "$build/tests/e2e/results" "$build/ctest-results.xml"
status=0
ctest --preset "$preset" -j"$(nproc)" --output-junit ctest-results.xml || status=$?
# The closing line, from CTest's results and those of the end-to-end files (JUnit XML). When
# CTest failed, its status is kept even if the line cannot be made.
/usr/bin/python3 - "$build" <<'EOF' || [ "$status" -ne 0 ]
import collections
import glob
import os
import sys
import xml.etree.ElementTree as ET


def count(n, noun):
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


build = sys.argv[1]
tests = ET.parse(os.path.join(build, "ctest-results.xml")).getroot().iter("testcase")
statuses = collections.Counter(t.get("status") for t in tests)
passed, failed = statuses.pop("run", 0), statuses.pop("fail", 0)
words = [count(passed, "test") + " passed"]
if failed:
    words.append(f"{failed} failed")
if sum(statuses.values()):
    # skipped (GTEST_SKIP), disabled, or not started: CTest lists them with the reason above
    words.append(f"{sum(statuses.values())} not run")

reasons = collections.Counter()
for path in sorted(glob.glob(os.path.join(build, "tests/e2e/results/*.xml"))):
    for case in ET.parse(path).getroot().iter("testcase"):
        for skipped in case.iter("skipped"):
            reasons[(skipped.get("message") or "no reason given", os.path.basename(path))] += 1
if reasons:
    listed = "; ".join(f"{reason} ({name[:-4]}.py, {count(n, 'case')})"
                       for (reason, name), n in sorted(reasons.items()))
    skips = f"{count(sum(reasons.values()), 'end-to-end case')} skipped: {listed}"
else:
    skips = "no end-to-end case skipped"
print(", ".join(words) + "; " + skips)
EOF
exit "$status"
