"""Memory exhaustion ends a run like every other failure: the tool runs against the simulator
under a sweep of address-space limits (what `ulimit -v` sets), and every run either succeeds
(exit 0, one JSON line on standard output) or fails with exactly one line on standard error and
exit status 1. No run is killed by a signal (an abort, a core dump)."""

import os
import resource
import signal
import subprocess

import pytest

from harness import TOOL_TIMEOUT, Run, tool_binary, write_config

STEP_KB = 100
# Runs in a row that must succeed before the sweep ends, and the sweep's width at most.
SUCCESSES_TO_END = 4
MAX_WIDTH_KB = 64 * 1024


def sanitized(binary):
    """AddressSanitizer reserves terabytes of shadow address space at start, which no limit of
    the sweep leaves it."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def run_limited(args, kb):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (kb * 1024, kb * 1024))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    proc = subprocess.run([tool_binary()] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TOOL_TIMEOUT, env=env, preexec_fn=limit)
    return Run(proc)


def loader_fails(kb):
    """Below some limit the dynamic loader cannot map the shared libraries and ends the process
    itself (exit 127) before any of the program's code runs; far below it, the loader cannot
    even start and dies without a word."""
    run = run_limited(["--help"], kb)
    if run.exit == 127:  # the loader's own status ("error while loading shared libraries")
        return True
    return run.exit == -signal.SIGSEGV and not run.stdout and not run.stderr


def floor_kb():
    """The lowest limit under which the program's own code runs: from there on every allocation
    failure is the program's to handle, its static objects' included."""
    low, high = 1024, 1024 * 1024
    assert not loader_fails(high) and loader_fails(low)
    while high - low > 16:
        mid = (low + high) // 2
        if loader_fails(mid):
            low = mid
        else:
            high = mid
    return high


@pytest.fixture(scope="module")
def start_kb():
    if sanitized(tool_binary()):
        pytest.skip("the sanitizer build cannot run under an address-space limit")
    return floor_kb()


@pytest.mark.parametrize("auth_type", ["local", "ntlm"])
def test_every_limit_ends_in_success_or_one_line(make_sim, tmp_path, start_kb, auth_type):
    sim = make_sim(auth_mode=auth_type)
    config = write_config(tmp_path / "config.ini", sim.host, auth_type,
                          {auth_type: {"username": "admin", "password": "secret"}})
    args = ["--config", config, "--id", "1", "--value", "example.com", "--cacert", sim.cert]
    failures, successes_in_a_row = {}, 0
    kb = start_kb
    while successes_in_a_row < SUCCESSES_TO_END:
        assert kb < start_kb + MAX_WIDTH_KB, failures
        run = run_limited(args, kb)
        assert run.exit in (0, 1), (kb, run)
        if run.exit == 0:
            assert (run.stderr, run.stdout.count("\n")) == ("", 1), (kb, run)
            assert run.stdout.startswith("{") and run.stdout.endswith("}\n"), (kb, run)
            successes_in_a_row += 1
        else:
            assert run.stdout == "", (kb, run)
            assert run.stderr.count("\n") == 1 and run.stderr.endswith("\n"), (kb, run)
            failures[kb] = run.stderr
            successes_in_a_row = 0
        kb += STEP_KB
    # The sweep went through runs that failed for want of memory before the first success.
    assert failures
