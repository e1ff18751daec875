"""scripts/demo.sh, the README's first command, run against the built tool (VEXA_BIN) in a
directory of the test's own (VEXA_DEMO_DIR): what it shows of rule 1 before and after, that it
stops the simulator, keeps a configuration of mode 600 that --serve makes usable again, and never
prints the password."""

import json
import os
import shlex
import signal
import subprocess
import threading

import pytest

from harness import SOURCE_DIR, tool_binary

DEMO = os.path.join(SOURCE_DIR, "scripts", "demo.sh")


def demo_env(tmp_path):
    return dict(os.environ, VEXA_BIN=tool_binary(), VEXA_DEMO_DIR=str(tmp_path / "demo"))


def password(work):
    with open(os.path.join(work, "vexa.ini"), encoding="utf-8") as f:
        return next(line.split("=", 1)[1].strip() for line in f if line.startswith("password"))


def simulator_pid(work):
    with open(os.path.join(work, "sim", "ready.json"), encoding="utf-8") as f:
        return json.load(f)["pid"]


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def section(stdout, title):
    """The indented lines below the '== TITLE' line, up to the next '==' line."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("== " + title))
    out = []
    for line in lines[start + 1:]:
        if line.startswith("=="):
            break
        out.append(line)
    return out


@pytest.mark.parametrize("value,exit_code", [
    ("https://added.example/path", 0),
    ("not a host", 1),  # the simulator cannot normalize it: the tool's failure is the demo's
], ids=["added", "refused"])
def test_demo_run(tmp_path, value, exit_code):
    proc = subprocess.run([DEMO, value], env=demo_env(tmp_path), capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    work = str(tmp_path / "demo")
    assert proc.returncode == exit_code, proc
    assert password(work) not in proc.stdout + proc.stderr
    assert os.stat(os.path.join(work, "vexa.ini")).st_mode & 0o777 == 0o600
    assert not running(simulator_pid(work))

    before = section(proc.stdout, "rule 1 before")
    assert "      https://example.org/" in before
    if exit_code != 0:
        assert "rule 1 after" not in proc.stdout
        assert proc.stderr.endswith(f"demo.sh: vexa-rule-update exited with status {exit_code}\n")
        return
    assert proc.stderr == ""
    answers = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    assert [a["success"] for a in answers] == [True]
    after = section(proc.stdout, "rule 1 after")
    # Every line of before is kept in place and the value is the one line added, at the end of
    # the first list.
    assert [line for line in after if not line.startswith("+")] == before
    added = [i for i, line in enumerate(after) if line.startswith("+")]
    assert [after[i] for i in added] == ["+     " + value]
    assert after[added[0] + 1] == "  list 2: ip"


def test_demo_serve(tmp_path):
    """--serve starts the simulator again; the printed command adds a value with the kept
    configuration, the printed inspection command shows it, and Ctrl-C stops both."""
    proc = subprocess.Popen([DEMO, "--serve"], env=demo_env(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    watchdog = threading.Timer(120, proc.kill)
    watchdog.start()
    pid = None
    try:
        commands = []
        for line in proc.stdout:
            if line.startswith("$ "):
                commands.append(shlex.split(line[2:]))
            if len(commands) == 2:
                break
        assert len(commands) == 2, proc.stderr.read()
        update, show = commands
        assert update[update.index("--value") + 1] == "example.net"
        update[update.index("--value") + 1] = "served.example"
        pid = simulator_pid(str(tmp_path / "demo"))
        run = subprocess.run(update, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run
        assert json.loads(run.stdout)["success"] is True
        shown = subprocess.run(show, capture_output=True, text=True, timeout=60)
        assert shown.returncode == 0, shown
        assert "    served.example" in shown.stdout.splitlines()

        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if pid is not None and running(pid):
            os.kill(pid, signal.SIGTERM)
    assert proc.returncode == 0, err
    assert out.endswith("== stopped the simulator\n")
    assert not running(pid)
