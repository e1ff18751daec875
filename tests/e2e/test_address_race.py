"""A host name with several addresses, as a user behind a real network meets it: the addresses
are raced (RFC 8305, Happy Eyeballs version 2), so that one that never answers costs one
connection attempt delay (250 ms) rather than the whole 30 s connect bound. The tool runs in a
network and mount namespace of its own (address_race_driver.py), with the simulator beside it."""

import json
import os
import shutil
import subprocess

import pytest

from harness import HERE, PYTHON, TOOL_TIMEOUT

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not all(shutil.which(p) for p in ("unshare", "ip")),
    reason="needs root, unshare and ip for a private network")


def run_in_namespace(tmp_path, case):
    proc = subprocess.run(
        ["unshare", "--net", "--mount", PYTHON, os.path.join(HERE, "address_race_driver.py"),
         str(tmp_path), case],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=TOOL_TIMEOUT + 30,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert proc.returncode == 0, proc.stderr.decode()
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


@pytest.mark.parametrize("case", ["silent-first", "refused-first", "ipv6-only"])
def test_the_address_that_serves_is_reached(tmp_path, case):
    result = run_in_namespace(tmp_path, case)
    print(f"{case}: the whole run took {result['seconds']:.3f} s")
    assert (result["exit"], result["stderr"]) == (0, ""), result
    assert result["connections"] == 1, result
    # A wait on the silent address alone would have used up the 30 s connect bound.
    assert result["seconds"] < 10, result
