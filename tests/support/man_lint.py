#!/usr/bin/python3
"""Lints manual pages with mandoc, which must report nothing at style level or above, and renders
some of them with man-db in no locale at all (LANG and LC_* unset, as in containers and cron),
where groff writes for an ASCII terminal: there it must not print a single warning, such as the
"can't find special character" of each letter that the device cannot show.

    man_lint.py [--c-locale PAGE]... PAGE...

A page given with --c-locale is linted as well.
"""

import subprocess
import sys


def main(args):
    lint, plain = [], []
    while args:
        if args[0] == "--c-locale" and len(args) > 1:
            plain.append(args[1])
            args = args[2:]
        else:
            lint.append(args[0])
            args = args[1:]
    failed = subprocess.run(["mandoc", "-T", "lint", "-W", "style", *plain, *lint]).returncode != 0
    env = {"PATH": "/usr/bin:/bin", "MANWIDTH": "80", "MANPAGER": "cat", "PAGER": "cat"}
    for page in plain:
        rendered = subprocess.run(["man", "-l", page], env=env, capture_output=True, check=False)
        if rendered.returncode != 0 or rendered.stderr:
            failed = True
            print(f"{page}: rendered in no locale, man -l exits {rendered.returncode} and says:")
            sys.stdout.write(rendered.stderr.decode("utf-8", "replace"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
