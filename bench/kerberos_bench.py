#!/usr/bin/python3
"""Benchmark of one whole Kerberos run, side by side, against the same appliance simulator
(which accepts SPNEGO with MIT's GSS-API) and the same MIT KDC on 127.0.0.1:

  (a) the tool: vexa-rule-update with auth_type kerberos (keytab login, one AS exchange, the
      challenged get-session-info answered with one TGS exchange and a token, then the three
      rule calls: six requests), --cacert (TLS verified);
  (b) MIT's tools: `kinit -k -t KEYTAB PRINCIPAL` into a fresh credential cache, followed by one
      `curl --negotiate` process sending the same requests on one connection (the probe,
      get-session-info, get-rule-info, normalize-url and edit-rule with its body computed
      beforehand). curl sends its token with the first get-session-info, unchallenged, so it
      makes five requests where the tool makes six.

Each is timed from the first process start to the last exit, N times (default 21),
interleaved; the rules are reset before every run (untimed). The KDC log is checked so that
both made one AS and one TGS exchange per run. Prints both medians and a/b.

  bench/kerberos_bench.py [--bin PATH] [--runs N]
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
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from harness import Simulator, expected_entry, write_config, write_json  # noqa: E402
import mit_kdc  # noqa: E402
import simulator as simulator_module  # noqa: E402

VALUE = "https://news.example.com/today"
TOKEN = "0123456789abcdef0123456789abcdef"
REALM = "BENCH.TEST"
PRINCIPAL = "alice@" + REALM


def timed(argv, env):
    start = time.perf_counter()
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=env)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.decode()[-2000:]}")
    return elapsed, proc.stdout


def kdc_exchanges(log_path, start):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        f.seek(start)
        lines = f.read().splitlines()
    return (sum("AS_REQ (" in l and ": ISSUE:" in l for l in lines),
            sum("TGS_REQ (" in l and ": ISSUE:" in l for l in lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "src",
                                                  "vexa-rule-update", "vexa-rule-update"))
    ap.add_argument("--runs", type=int, default=21)
    args = ap.parse_args()
    if args.runs < 5:
        ap.error("--runs must be at least 5")
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no tool binary at {args.bin}: build the release preset first")

    with tempfile.TemporaryDirectory() as work:
        kdc = mit_kdc.MitKdc(realm=REALM, directory=os.path.join(work, "realm"))
        kdc.start()
        sim = None
        try:
            kdc.add_principal("alice", requires_preauth=True)
            kdc.add_principal("HTTP/localhost")
            client_keytab = kdc.export_keytab(["alice"], os.path.join(work, "client.keytab"))
            service_keytab = kdc.export_keytab(["HTTP/localhost"],
                                               os.path.join(work, "service.keytab"))
            os.environ.update(KRB5_KTNAME=service_keytab, KRB5_CONFIG=kdc.krb5_conf,
                              KRB5RCACHEDIR=work)
            sim = Simulator(os.path.join(work, "sim"), auth_mode="kerberos")
            sim.config(fixed_token=TOKEN)
            seed = sim.rules()

            env = {k: v for k, v in os.environ.items()
                   if "proxy" not in k.lower() and not k.startswith("KRB5")}
            env["KRB5_CONFIG"] = kdc.krb5_conf
            ccache = os.path.join(work, "ccache")
            env["KRB5CCNAME"] = "FILE:" + ccache

            config = write_config(os.path.join(work, "vexa.ini"), sim.host, "kerberos",
                                  {"kerberos": {"keytab": client_keytab, "principal": PRINCIPAL}})
            rule = json.loads(json.dumps(seed["1"]))
            rule.pop("node_type")
            values = rule["rule_general"]["rule_destinations"]["destinations"][0]["values"]
            values.append(expected_entry(values[-1], simulator_module.normalize(VALUE), VALUE))
            edit_body = os.path.join(work, "edit.json")
            with open(edit_body, "w", encoding="utf-8") as f:
                f.write(write_json(rule))
            jar = os.path.join(work, "cookies.txt")
            headers = ["--cacert", sim.cert, "-b", jar, "-c", jar, "-sS", "--compressed",
                       "-H", f"Vexa-Xsrf-Token: {TOKEN}", "-H", "Content-Type: application/json"]
            common = headers + ["-o", "/dev/null"]
            curl = ["curl", "--noproxy", "*", "--cacert", sim.cert, "-c", jar, "-sS",
                    "-o", "/dev/null", "--compressed",
                    f"{sim.base}/web/api/get-auth-info?session_autorenew=false",
                    "--next", *common, "--negotiate", "-u", ":",
                    f"{sim.base}/web/api/get-session-info",
                    "--next", *common, f"{sim.base}/web/api/get-rule-info?rule_id=1",
                    "--next", *common, "--data-binary", json.dumps({"url": [VALUE]}),
                    f"{sim.base}/web/api/normalize-url",
                    "--next", *headers, "--data-binary", "@" + edit_body,
                    f"{sim.base}/web/api/edit-rule"]
            kinit = ["kinit", "-k", "-t", client_keytab, PRINCIPAL]
            tool = [args.bin, "--config", config, "--id", "1", "--value", VALUE,
                    "--cacert", sim.cert]

            times = {"a": [], "b": []}
            stored = {}
            for _ in range(args.runs):
                for key in ("a", "b"):  # interleaved, so drift hits both alike
                    sim.set_rules(seed)
                    for path in (jar, ccache):
                        if os.path.exists(path):
                            os.unlink(path)
                    sim.clear_record()
                    mark = os.path.getsize(kdc.log)
                    if key == "a":
                        elapsed, out = timed(tool, env)
                    else:
                        t1, _ = timed(kinit, env)
                        t2, out = timed(curl, env)
                        elapsed = t1 + t2
                    times[key].append(elapsed)
                    assert json.loads(out)["success"] is True, (key, out)
                    stored[key] = sim.rules()["1"]
                    reqs = sim.requests()
                    statuses = [(r["path"].rsplit("/", 1)[-1], r["status"]) for r in reqs]
                    # The tool waits for the challenge; curl, told to use Negotiate only,
                    # sends its token with the first get-session-info.
                    challenge = [("get-session-info", 401)] if key == "a" else []
                    assert statuses == [("get-auth-info", 200), *challenge,
                                        ("get-session-info", 200), ("get-rule-info", 200),
                                        ("normalize-url", 200), ("edit-rule", 200)], (key, statuses)
                    assert kdc_exchanges(kdc.log, mark) == (1, 1), key
            assert stored["a"] == stored["b"]  # both stored the same rule
        finally:
            if sim is not None:
                sim.stop()
            kdc.cleanup()

    med = {k: statistics.median(v) * 1000 for k, v in times.items()}
    print(f"runs per job: {args.runs} (one AS and one TGS exchange each; medians)")
    print(f"(a) vexa-rule-update (kerberos)   : {med['a']:8.2f} ms")
    print(f"(b) kinit -k -t + curl --negotiate: {med['b']:8.2f} ms")
    print(f"a/b = {med['a'] / med['b']:.2f}")


if __name__ == "__main__":
    main()
