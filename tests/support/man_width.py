#!/usr/bin/python3
"""Renders manual pages with man-db at 80 columns and fails on a line wider than that unless it
is one of the program's messages, which the pages print whole on one line, in bold (their
placeholders in italics), so that they can be searched for: every character of such a line but
the blanks is bold or italic, and some are bold.

    man_width.py PAGE...
"""

import os
import re
import subprocess
import sys

WIDTH = 80
# grotty's overstrike: bold is "c BS c", italic "_ BS c".
OVERSTRUCK = re.compile(r"(.)\x08(.)")


def cells(line):
    """The line's characters, each with its face: "R", "B" or "I"."""
    out = []
    i = 0
    while i < len(line):
        m = OVERSTRUCK.match(line, i)
        if m:
            out.append((m.group(2), "B" if m.group(1) == m.group(2) else "I"))
            i = m.end()
        else:
            out.append((line[i], "R"))
            i += 1
    return out


def main(pages):
    env = dict(os.environ, MANWIDTH=str(WIDTH), MAN_KEEP_FORMATTING="1", LANG="C.UTF-8",
               LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    bad = 0
    for page in pages:
        rendered = subprocess.run(["man", "-l", page], env=env, capture_output=True, check=True)
        for number, line in enumerate(rendered.stdout.decode("utf-8").splitlines(), 1):
            chars = cells(line)
            if len(chars) <= WIDTH:
                continue
            faces = {face for c, face in chars if not c.isspace()}
            if faces <= {"B", "I"} and "B" in faces:
                continue
            bad += 1
            text = "".join(c for c, _ in chars)
            print(f"{page}:{number}: {len(chars)} columns: {text.strip()}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
