"""Name resolution as the user meets it: the texts of failed look-ups and the system's name
files. The tool runs in a network and mount namespace of its own, with its own /etc/hosts,
/etc/resolv.conf and /etc/nsswitch.conf, and, where a test needs one, dnsmasq as the DNS server
on 127.0.0.1:53 there. The dynamic build resolves through the system's getaddrinfo, the static
one through c-ares: both must read the same files and print the same texts
(scripts/portable-check.sh runs this file against the static binary).

VEXA_ETC names the directory whose files the tool reads (default /etc), for a VEXA_BIN that
runs the tool inside a root of its own; a file missing there is created for the bind mount.
"""

import os
import shutil
import subprocess

import pytest

from harness import TOOL_TIMEOUT, Run, namespaces_unavailable, tool_binary, write_config

PROBE = "get-auth-info?session_autorenew=false"
NOT_FOUND = "Host not found (authoritative)"
TRY_AGAIN = "Host not found (non-authoritative), try again later"

pytestmark = [
    pytest.mark.skipif(
        os.geteuid() != 0 or not all(shutil.which(p) for p in ("unshare", "ip"))
        or not os.access("/usr/sbin/dnsmasq", os.X_OK),
        reason="needs root, unshare, ip and dnsmasq for a private name service"),
    pytest.mark.skipif(namespaces_unavailable("--net", "--mount") is not None,
                       reason=str(namespaces_unavailable("--net", "--mount"))),
]

# Runs the tool ("$@") after laying the given files over the system's and starting dnsmasq
# (when DNSMASQ is set) on the namespace's loopback; dnsmasq is stopped by its id afterwards.
SCRIPT = r"""
set -e
ip link set lo up
for f in hosts resolv.conf nsswitch.conf; do
  [ -e "$ETC/$f" ] || touch "$ETC/$f"
  mount --bind "$DIR/$f" "$ETC/$f"
done
if [ -n "$DNSMASQ" ]; then
  /usr/sbin/dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 \
    --bind-interfaces --user=root --group=root --port=53 --log-facility=/dev/null \
    --pid-file="$DIR/dnsmasq.pid" $DNSMASQ
fi
set +e
"$@"
status=$?
if [ -n "$DNSMASQ" ]; then kill "$(cat "$DIR/dnsmasq.pid")"; fi
exit $status
"""


def run_isolated(tmp_path, host, hosts="", nsswitch="hosts: files dns\n", dnsmasq=None):
    d = tmp_path / "names"
    d.mkdir()
    (d / "hosts").write_text("127.0.0.1 localhost\n" + hosts)
    (d / "resolv.conf").write_text(
        "nameserver 127.0.0.1\nsearch vexa.test\noptions timeout:1 attempts:1\n")
    (d / "nsswitch.conf").write_text(nsswitch)
    config = write_config(tmp_path / "config.ini", host)
    env = dict(os.environ, DIR=str(d), DNSMASQ=" ".join(dnsmasq or []),
               ETC=os.environ.get("VEXA_ETC", "/etc"))
    proc = subprocess.run(
        ["unshare", "--net", "--mount", "sh", "-c", SCRIPT, "sh", tool_binary(),
         "--config", config, "--id", "1", "--value", "example.com", "--insecure"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=TOOL_TIMEOUT, env=env)
    return Run(proc)


def probe_failure(host, cause):
    return f'логин: Get "https://{host}/web/api/{PROBE}": {cause}\n'


ZONE = ["--local=/vexa.test/", "--host-record=dnsonly.vexa.test,127.0.0.1"]

CASES = [
    # (id, host, hosts file, nsswitch.conf, dnsmasq arguments, cause)
    ("nxdomain", "nosuch.vexa.test", "", "hosts: files dns\n", ZONE,
     f"lookup nosuch.vexa.test: {NOT_FOUND}"),
    ("refused", "web.elsewhere", "", "hosts: files dns\n", ZONE,
     f"lookup web.elsewhere: {TRY_AGAIN}"),
    ("no-server", "nosuch.vexa.test", "", "hosts: files dns\n", None,
     f"lookup nosuch.vexa.test: {TRY_AGAIN}"),
    # The address comes from the hosts file; nothing listens on it in the namespace.
    ("hosts-file", "appliance.vexa.test", "127.0.0.1 Appliance.Vexa.Test appliance.vexa.test\n",
     "hosts: files dns\n", None,
     "connect to appliance.vexa.test port 443: Connection refused"),
    ("dns", "dnsonly.vexa.test", "", "hosts: files dns\n", ZONE,
     "connect to dnsonly.vexa.test port 443: Connection refused"),
    # nsswitch.conf's hosts line decides the sources: without dns the DNS is not asked.
    ("files-only", "dnsonly.vexa.test", "", "hosts: files\n", ZONE,
     f"lookup dnsonly.vexa.test: {NOT_FOUND}"),
]


@pytest.mark.parametrize("host,hosts,nsswitch,dnsmasq,cause", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_lookup_outcome(tmp_path, host, hosts, nsswitch, dnsmasq, cause):
    run = run_isolated(tmp_path, host, hosts=hosts, nsswitch=nsswitch, dnsmasq=dnsmasq)
    assert (run.exit, run.stdout, run.stderr) == (1, "", probe_failure(host, cause)), run
