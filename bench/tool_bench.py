#!/usr/bin/python3
"""Benchmark of one whole run against the appliance simulator, side by side:

  (a) the tool: vexa-rule-update with the local login, --cacert (TLS verified);
  (b) the floor: one curl process sending the same five requests on one connection, with a
      cookie file and the body of edit-rule computed beforehand;
  (c) the same job written with python3-requests, as an administrator would script it, run as
      its own python3 process.

Each is timed from process start to exit, N times (default 21), interleaved, against the same
simulator; the rules are reset before every run (untimed) so every run stores the same rule.
Prints the medians, a/b, c/a and the tool's peak RSS (GNU time's maximum resident set size, over
five further runs).

  bench/tool_bench.py [--bin PATH] [--runs N]
The default binary is build/release/src/vexa-rule-update/vexa-rule-update.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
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


def peak_rss_kb(argv, env=None):
    """The tool's peak resident set size. Measured under /usr/bin/time, a small process of
    its own: the getrusage of a child forked straight from this python3 process would also
    count the pages it shared with python3 before its exec."""
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=subprocess.DEVNULL,
                          capture_output=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.decode()[-2000:])
    return int(proc.stderr.decode().strip().splitlines()[-1])


def timed(argv, env=None):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    out, err = proc.stdout.read(), proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {err.decode()[-2000:]}")
    return elapsed, usage.ru_maxrss, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "src",
                                                  "vexa-rule-update", "vexa-rule-update"))
    ap.add_argument("--runs", type=int, default=21)
    args = ap.parse_args()
    if args.runs < 20:
        ap.error("--runs must be at least 20")
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no tool binary at {args.bin}: build the release preset first")

    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    with tempfile.TemporaryDirectory() as work:
        sim = Simulator(os.path.join(work, "sim"))
        try:
            sim.config(fixed_token=TOKEN)
            seed = sim.rules()
            config = write_config(os.path.join(work, "vexa.ini"), sim.host)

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

            jobs = {
                "a": [args.bin, "--config", config, "--id", "1", "--value", VALUE,
                      "--cacert", sim.cert],
                "b": curl,
                "c": ["/usr/bin/python3", script, sim.host, sim.cert, "1", VALUE],
            }
            times = {k: [] for k in jobs}
            rss = []
            for i in range(args.runs):
                for key, argv in jobs.items():  # interleaved, so drift hits all three alike
                    sim.set_rules(seed)
                    if os.path.exists(jar):
                        os.unlink(jar)
                    sim.clear_record()
                    elapsed, _, _ = timed(argv, env)
                    times[key].append(elapsed)
                    reqs = sim.requests()
                    conns = {r["conn"] for r in reqs}
                    assert len(reqs) == 5 and len(conns) == 1, (key, len(reqs), conns)
                    assert [r["status"] for r in reqs] == [200] * 5, (key, reqs)
                    # All three stored the same rule.
                    assert sim.rules()["1"] == stored, key
            curl_rss = []
            for _ in range(5):
                sim.set_rules(seed)
                rss.append(peak_rss_kb(jobs["a"], env))
                sim.set_rules(seed)
                if os.path.exists(jar):
                    os.unlink(jar)
                curl_rss.append(peak_rss_kb(jobs["b"], env))
        finally:
            sim.stop()

    med = {k: statistics.median(v) * 1000 for k, v in times.items()}
    print(f"runs per job: {args.runs} (five requests, one connection each; medians)")
    print(f"(a) vexa-rule-update : {med['a']:8.2f} ms")
    print(f"(b) curl, one process: {med['b']:8.2f} ms")
    print(f"(c) python3-requests : {med['c']:8.2f} ms")
    print(f"a/b = {med['a'] / med['b']:.2f}   c/a = {med['c'] / med['a']:.2f}")
    print(f"tool peak RSS: {max(rss) / 1024:.1f} MB (max of {len(rss)} runs); "
          f"curl's for the same job: {max(curl_rss) / 1024:.1f} MB")


if __name__ == "__main__":
    main()
