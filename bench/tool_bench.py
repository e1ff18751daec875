#!/usr/bin/python3
"""What a release binary of vexa-rule-update costs to start and to run, against the appliance
simulator, beside one curl process doing the same job.

Prints, for the binary given with --bin (default
build/release/src/vexa-rule-update/vexa-rule-update) and, beside it, the fully static one of
the portable preset given with --portable (default build/portable/src/vexa-rule-update/
vexa-rule-update, left out when it is not there):

  - each binary's size, its DT_NEEDED entries (read from its ELF dynamic section) and what ldd
    says of it (the objects it lists: every library the loader maps at start; or "statically
    linked");
  - a table with one row per job, each the median over N runs (default 21) of
      wall ms     process start to exit, as seen from here;
      CPU ms      user+sys of the process, from os.wait4's rusage (microsecond figures);
      peak RSS    GNU time's %M, the maximum over five further runs of the job;
    for the jobs
      tool --help        start-up and exit, no network (and "portable --help");
      tool, whole run    local login, --cacert with the simulator's certificate (TLS
                         verified), the five requests on one connection (and "portable,
                         whole run");
      portable, by address  the same run with the host given as 127.0.0.1: no name look-up,
                         so the difference to the whole run is what resolving "localhost"
                         through c-ares costs;
      curl, one process  the same five requests on one connection, with a cookie file and the
                         body of edit-rule computed beforehand: the floor for the job;
      python3-requests   the same job as an administrator would script it, as its own
                         python3 process (left out with --no-requests);
  - the ratios tool/curl (wall and CPU) and python3-requests/tool, and portable/curl;
  - the portable binary's figures against its targets: ldd says "statically linked", peak RSS
    below 7 MiB, a whole run's CPU at most 0.45 of curl's, --help below 5 ms of CPU.

All jobs run interleaved, one run of each per round, so drift on the machine hits them alike.
Before every whole run the simulator's rules are reset, its request record cleared and curl's
cookie file removed (untimed); after it the run must have exited 0, the simulator must have
answered five requests with 200 on one connection and stored the expected rule, else the
benchmark stops with a message saying which job failed and how.

Peak RSS is taken under /usr/bin/time rather than from os.wait4: a child forked from this
python3 process carries python3's own high-water mark through its exec. GNU time's own
floor (/bin/true under it) is printed beside the table.

  bench/tool_bench.py [--bin PATH] [--portable PATH] [--runs N] [--no-requests]
"""

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Simulator, expected_entry, write_config, write_json  # noqa: E402
import simulator as simulator_module  # noqa: E402

VALUE = "https://news.example.com/today"
TOKEN = "0123456789abcdef0123456789abcdef"

REQUESTS_SCRIPT = r'''
import json, sys
import requests

host, cacert, rule_id, value = sys.argv[1:5]
base = "https://" + host
s = requests.Session()
s.trust_env = False
s.verify = cacert
r = s.get(base + "/web/api/get-auth-info", params={"session_autorenew": "false"})
r.raise_for_status()
h = {"Vexa-Xsrf-Token": s.cookies.get("VEXA-XSRF-TOKEN", ""), "Content-Type": "application/json"}
r = s.post(base + "/web/api/user-login", headers=h,
           json={"password": "secret", "session_autorenew": False, "username": "admin"})
r.raise_for_status()
h["Vexa-Xsrf-Token"] = s.cookies.get("VEXA-XSRF-TOKEN", "")
rule = s.get(base + "/web/api/get-rule-info", params={"rule_id": rule_id}, headers=h).json()["data"]
norm = s.post(base + "/web/api/normalize-url", headers=h, json={"url": [value]}).json()["data"][0]
values = rule["rule_general"]["rule_destinations"]["destinations"][0]["values"]
entry = dict(values[-1])
for k in ("$gridIndex", "$gridIndexParent", "id"):
    if isinstance(entry.get(k), (int, float)):
        entry[k] += 1
entry["cssClass"] = {"disabled": "disabled even", "disabled even": "disabled"}.get(
    entry.get("cssClass"), entry.get("cssClass"))
for k in ("host", "path", "port", "scheme"):
    entry[k] = norm.get(k)
entry["url"] = value
values.append(entry)
rule.pop("node_type", None)
r = s.post(base + "/web/api/edit-rule", headers=h,
           data=json.dumps(rule, sort_keys=True, separators=(",", ":")))
r.raise_for_status()
print(json.dumps(r.json(), sort_keys=True, separators=(",", ":")))
'''


GNU_TIME = "/usr/bin/time"
RSS_RUNS = 5


def fail(message):
    sys.exit(f"tool_bench: {message}")


def dt_needed(path):
    """The DT_NEEDED names of an ELF file, in order (empty for a static binary). Read through
    the program headers, so that a binary without section headers is read as well."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        fail(f"{path} is not an ELF file")
    end = "<" if data[5] == 1 else ">"
    if data[4] == 2:  # ELFCLASS64
        (phoff,) = struct.unpack_from(end + "Q", data, 0x20)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 0x36)

        def segment(at):  # p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz
            t, _, off, vaddr, _, size = struct.unpack_from(end + "IIQQQQ", data, at)
            return t, off, vaddr, size
        dyn = end + "qQ"
    else:
        (phoff,) = struct.unpack_from(end + "I", data, 0x1C)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 0x2A)

        def segment(at):  # p_type, p_offset, p_vaddr, p_paddr, p_filesz
            t, off, vaddr, _, size = struct.unpack_from(end + "IIIII", data, at)
            return t, off, vaddr, size
        dyn = end + "iI"
    segments = [segment(phoff + i * phentsize) for i in range(phnum)]
    dynamic = [(off, size) for t, off, _, size in segments if t == 2]  # PT_DYNAMIC
    if not dynamic:
        return []
    off, size = dynamic[0]
    needed, strtab = [], None
    for at in range(off, off + size, struct.calcsize(dyn)):
        tag, val = struct.unpack_from(dyn, data, at)
        if tag == 0:  # DT_NULL
            break
        if tag == 1:  # DT_NEEDED
            needed.append(val)
        elif tag == 5:  # DT_STRTAB, an address: find it in a PT_LOAD segment
            strtab = next((o + val - v for t, o, v, s in segments
                           if t == 1 and v <= val < v + s), None)
    if strtab is None:
        fail(f"{path}: no string table for its dynamic section")
    return [data[strtab + n:data.index(b"\0", strtab + n)].decode() for n in needed]


def ldd_names(path):
    """The objects ldd lists for the binary, in its order (linux-vdso and the loader
    included), or ldd's one line for a static binary ("statically linked")."""
    proc = subprocess.run(["ldd", path], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    said = (proc.stdout + proc.stderr).strip()
    if "statically linked" in said or "not a dynamic executable" in said:
        return said
    if proc.returncode != 0:
        fail(f"ldd {path} failed ({proc.returncode}): {proc.stderr.strip()}")
    return [line.split()[0] for line in proc.stdout.splitlines() if line.strip()]


def run(label, argv, env):
    """One run: wall time from start to exit, and the process's own user+sys time from
    wait4. Aborts unless it exits 0."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if proc.returncode != 0:
        fail(f"{label} failed with exit status {proc.returncode}\n  command: "
             f"{' '.join(argv)}\n  stderr: {stderr.decode(errors='replace')[-2000:].strip()}")
    return wall, usage.ru_utime + usage.ru_stime, stdout


def peak_rss_kb(label, argv, env, work):
    """The job's peak resident set size in KiB, measured under GNU time: a process of its own,
    much smaller than this python3 one (see the module's notes)."""
    report = os.path.join(work, "rss.txt")
    _, _, stdout = run(label, [GNU_TIME, "-f", "%M", "-o", report] + argv, env)
    with open(report, encoding="utf-8") as f:
        return int(f.read().split()[-1]), stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "src",
                                                  "vexa-rule-update", "vexa-rule-update"),
                    help="the release binary (default: %(default)s)")
    ap.add_argument("--portable", default=os.path.join(ROOT, "build", "portable", "src",
                                                       "vexa-rule-update", "vexa-rule-update"),
                    help="the portable preset's static binary, measured beside --bin "
                         "(default: %(default)s; left out when missing)")
    ap.add_argument("--runs", type=int, default=21,
                    help="timed runs of each job, at least 20 (default: %(default)s)")
    ap.add_argument("--no-requests", action="store_true",
                    help="leave out the python3-requests job")
    args = ap.parse_args()
    if args.runs < 20:
        ap.error("--runs must be at least 20")
    if not os.access(args.bin, os.X_OK):
        fail(f"no tool binary at {args.bin}: build the release preset first")
    if not os.access(GNU_TIME, os.X_OK):
        fail(f"GNU time is needed at {GNU_TIME} for the peak RSS")
    binaries = [("tool", os.path.abspath(args.bin))]
    if os.access(args.portable, os.X_OK):
        binaries.append(("portable", os.path.abspath(args.portable)))
    facts = {name: (path, dt_needed(path), ldd_names(path)) for name, path in binaries}

    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    with tempfile.TemporaryDirectory() as work:
        sim = Simulator(os.path.join(work, "sim"))
        try:
            sim.config(fixed_token=TOKEN)
            seed = sim.rules()
            config = write_config(os.path.join(work, "vexa.ini"), sim.host)
            by_address = write_config(os.path.join(work, "by-address.ini"),
                                      f"127.0.0.1:{sim.port}")

            # The edit-rule body that the tool sends, for curl to send as it is.
            rule = json.loads(json.dumps(seed["1"]))
            rule.pop("node_type")
            values = rule["rule_general"]["rule_destinations"]["destinations"][0]["values"]
            values.append(expected_entry(values[-1], simulator_module.normalize(VALUE), VALUE))
            stored = dict(rule, node_type=seed["1"]["node_type"])
            edit_body = os.path.join(work, "edit.json")
            with open(edit_body, "w", encoding="utf-8") as f:
                f.write(write_json(rule))
            jar = os.path.join(work, "cookies.txt")
            common = ["--cacert", sim.cert, "-b", jar, "-c", jar, "-sS", "-o", "/dev/null",
                      "--compressed", "-H", f"Vexa-Xsrf-Token: {TOKEN}",
                      "-H", "Content-Type: application/json"]
            curl = ["curl", "--noproxy", "*", "--cacert", sim.cert, "-c", jar, "-sS",
                    "-o", "/dev/null", "--compressed",
                    f"{sim.base}/web/api/get-auth-info?session_autorenew=false",
                    "--next", *common, "--data-binary",
                    '{"password":"secret","session_autorenew":false,"username":"admin"}',
                    f"{sim.base}/web/api/user-login",
                    "--next", *common, f"{sim.base}/web/api/get-rule-info?rule_id=1",
                    "--next", *common, "--data-binary", json.dumps({"url": [VALUE]}),
                    f"{sim.base}/web/api/normalize-url",
                    "--next", *common, "--data-binary", "@" + edit_body,
                    f"{sim.base}/web/api/edit-rule"]
            script = os.path.join(work, "by_requests.py")
            with open(script, "w", encoding="utf-8") as f:
                f.write(REQUESTS_SCRIPT)

            # label, argv, whole run against the simulator, prints the edit-rule answer
            jobs = []
            for name, binary in binaries:
                jobs += [
                    (f"{name} --help", [binary, "--help"], False, False),
                    (f"{name}, whole run", [binary, "--config", config, "--id", "1", "--value",
                                            VALUE, "--cacert", sim.cert], True, True),
                ]
                if name == "portable":
                    jobs.append(("portable, by address",
                                 [binary, "--config", by_address, "--id", "1", "--value", VALUE,
                                  "--cacert", sim.cert], True, True))
            jobs.append(("curl, one process", curl, True, False))
            if not args.no_requests:
                jobs.append(("python3-requests", ["/usr/bin/python3", script, sim.host,
                                                  sim.cert, "1", VALUE], True, True))

            def prepare(whole):
                if whole:
                    sim.set_rules(seed)
                    if os.path.exists(jar):
                        os.unlink(jar)
                    sim.clear_record()

            def verify(label, whole, prints_answer, stdout):
                if not whole:
                    return
                reqs = sim.requests()
                conns = {r["conn"] for r in reqs}
                if len(reqs) != 5 or len(conns) != 1:
                    fail(f"{label}: the simulator saw {len(reqs)} requests on {len(conns)} "
                         f"connections, not five on one")
                statuses = [r["status"] for r in reqs]
                if statuses != [200] * 5:
                    fail(f"{label}: the simulator answered {statuses}, not five times 200")
                if sim.rules()["1"] != stored:
                    fail(f"{label}: the simulator stored another rule than the expected one")
                if prints_answer:
                    try:
                        answer = json.loads(stdout)
                    except ValueError:
                        answer = None
                    if not isinstance(answer, dict) or answer.get("success") is not True:
                        fail(f"{label}: printed {stdout[:300]!r}, not a successful "
                             f"edit-rule answer")

            wall = {label: [] for label, *_ in jobs}
            cpu = {label: [] for label, *_ in jobs}
            rss = {label: [] for label, *_ in jobs}
            for _ in range(args.runs):
                for label, argv, whole, prints_answer in jobs:  # interleaved
                    prepare(whole)
                    elapsed, used, stdout = run(label, argv, env)
                    verify(label, whole, prints_answer, stdout)
                    wall[label].append(elapsed)
                    cpu[label].append(used)
            for _ in range(RSS_RUNS):
                for label, argv, whole, prints_answer in jobs:
                    prepare(whole)
                    kb, stdout = peak_rss_kb(label, argv, env, work)
                    verify(label, whole, prints_answer, stdout)
                    rss[label].append(kb)
            floor_kb, _ = peak_rss_kb("/bin/true", ["/bin/true"], env, work)
        finally:
            sim.stop()

    def wrapped(title, names, noun):
        if isinstance(names, str):
            text = names
        else:
            text = f"{len(names)} {noun}: " + " ".join(names) if names else "none (static binary)"
        return textwrap.fill(text, width=100, initial_indent=f"{title:<10}",
                             subsequent_indent=" " * 10, break_on_hyphens=False)

    for name, (binary, needed, loaded) in facts.items():
        print(f"{name + ':':<10}{binary} ({os.path.getsize(binary) / 1024:.0f} KiB)")
        print(wrapped("DT_NEEDED", needed, "entries"))
        print(wrapped("ldd", loaded, "objects"))
        print()
    ms = {label: (statistics.median(wall[label]) * 1000, statistics.median(cpu[label]) * 1000)
          for label in wall}
    print(f"{args.runs} runs per job, interleaved; medians of wall and CPU (user+sys), "
          f"peak RSS the max of {RSS_RUNS} runs")
    print(f"{'job':<24}{'wall ms':>10}{'CPU ms':>10}{'peak RSS MiB':>14}")
    for label in wall:
        print(f"{label:<24}{ms[label][0]:>10.2f}{ms[label][1]:>10.2f}"
              f"{max(rss[label]) / 1024:>14.1f}")
    tool, curl_ms = ms["tool, whole run"], ms["curl, one process"]
    print(f"tool/curl: wall {tool[0] / curl_ms[0]:.2f}, CPU {tool[1] / curl_ms[1]:.2f}", end="")
    if "python3-requests" in ms:
        req_ms = ms["python3-requests"]
        print(f"; python3-requests/tool: wall {req_ms[0] / tool[0]:.2f}, "
              f"CPU {req_ms[1] / tool[1]:.2f}", end="")
    print()
    print(f"tool --help takes {ms['tool --help'][1] / tool[1]:.0%} of a whole run's CPU; "
          f"GNU time's RSS floor (/bin/true): {floor_kb / 1024:.1f} MiB")
    if "portable" in facts:
        port = ms["portable, whole run"]
        ratio = port[1] / curl_ms[1]
        port_rss = max(rss["portable, whole run"]) / 1024
        help_ms = ms["portable --help"][1]
        ldd_said = facts["portable"][2]
        static = isinstance(ldd_said, str) and "statically linked" in ldd_said
        print(f"portable/curl: wall {port[0] / curl_ms[0]:.2f}, CPU {ratio:.2f}; "
              f"portable/tool: CPU {port[1] / tool[1]:.2f}")
        print(f"resolving localhost with c-ares: {port[1] - ms['portable, by address'][1]:.2f} "
              f"ms of CPU (the whole run less the run by address)")
        print("portable targets:")
        for what, ok in [
                (f'ldd says "statically linked": {"yes" if static else "no"}', static),
                (f"peak RSS {port_rss:.1f} MiB (below 7)", port_rss < 7),
                (f"whole run CPU {ratio:.2f} x curl (at most 0.45)", ratio <= 0.45),
                (f"--help CPU {help_ms:.2f} ms (below 5)", help_ms < 5)]:
            print(f"  {'met ' if ok else 'MISSED'}  {what}")


if __name__ == "__main__":
    main()
