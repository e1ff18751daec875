#!/usr/bin/python3
"""AS exchange with pre-authentication: our Kerberos client next to MIT's `kinit -k -t`.

Starts a throw-away MIT KDC on 127.0.0.1 (tests/support/mit_kdc.py) with one principal that
requires pre-authentication, then measures, interleaved in one run:

  ours (process)   krb5_as_bench KEYTAB KRB5_CONF PRINCIPAL 1: start, read the keytab and the
                   krb5.conf, one whole AS exchange (AS-REQ, PREAUTH_REQUIRED, AS-REQ with
                   PA-ENC-TIMESTAMP, AS-REP decrypted and checked), exit
  kinit (process)  kinit -k -t KEYTAB PRINCIPAL with a file credential cache: the same exchange,
                   plus writing the cache
  ours (in-process) the same exchange repeated inside one process (no process start-up)

and prints the median, minimum and maximum of each in milliseconds.

    bench/krb5_bench.py [--bench-binary PATH] [--iterations N]

The binary defaults to the first krb5_as_bench found under build/.
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import mit_kdc  # noqa: E402


def find_binary():
    candidates = sorted(glob.glob(os.path.join(ROOT, "build", "*", "bench", "krb5_as_bench")),
                        key=os.path.getmtime, reverse=True)
    return candidates[0] if candidates else None


def timed(argv, env):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    elapsed = (time.perf_counter() - start) * 1000.0
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (os.path.basename(argv[0]), r.stderr.strip()))
    return elapsed, r.stdout


def row(name, values):
    return "%-22s %10.2f %10.2f %10.2f %6d" % (name, statistics.median(values), min(values),
                                               max(values), len(values))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bench-binary", default=os.environ.get("KRB5_AS_BENCH") or find_binary())
    p.add_argument("--iterations", type=int, default=40)
    args = p.parse_args()
    if not args.bench_binary or not os.path.exists(args.bench_binary):
        sys.exit("krb5_as_bench not found: configure with -DVEXA_BENCHMARKS=ON and build, or pass --bench-binary")
    kinit = "/usr/bin/kinit"
    if not mit_kdc.available() or not os.path.exists(kinit):
        sys.exit("Debian's krb5-kdc, krb5-admin-server and krb5-user are needed")

    with mit_kdc.MitKdc(realm="BENCH.REALM") as kdc:
        keytab = kdc.add_principals([("bench/host", True)])
        principal = "bench/host@BENCH.REALM"
        env = kdc.env()
        ours_cmd = [args.bench_binary, keytab, kdc.krb5_conf, principal, "1"]
        kinit_cmd = [kinit, "-k", "-t", keytab, "-c", "FILE:" + os.path.join(kdc.dir, "bench.cc"),
                     principal]
        # Warm-up: the KDC's first request and the page cache.
        timed(ours_cmd, env)
        timed(kinit_cmd, env)
        ours, mit = [], []
        for _ in range(args.iterations):
            ours.append(timed(ours_cmd, env)[0])
            mit.append(timed(kinit_cmd, env)[0])
        _, out = timed([args.bench_binary, keytab, kdc.krb5_conf, principal,
                        str(args.iterations)], env)
        inproc = json.loads(out)

    print("AS exchange with pre-authentication against a local MIT KDC (aes256-cts-hmac-sha1-96)")
    print("%-22s %10s %10s %10s %6s" % ("", "median ms", "min ms", "max ms", "runs"))
    print(row("ours (process)", ours))
    print(row("kinit -k -t (process)", mit))
    print("%-22s %10.2f %10.2f %10.2f %6d" % ("ours (in-process)", inproc["median_us"] / 1000,
                                              inproc["min_us"] / 1000, inproc["max_us"] / 1000,
                                              inproc["iterations"]))
    ratio = statistics.median(ours) / statistics.median(mit)
    print("ours / kinit (process medians): %.2f" % ratio)
    return 0


if __name__ == "__main__":
    sys.exit(main())
