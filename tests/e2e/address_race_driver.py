#!/usr/bin/python3
"""Runs the tool once against the simulator inside a network and mount namespace of the caller's
making (unshare --net --mount), with a host name whose addresses come from a hosts file laid over
the system's. Prints one JSON line: {"exit", "stdout", "stderr", "seconds", "connections"}.

    address_race_driver.py STATE_DIR CASE

CASE chooses the addresses of appliance.vexa.test, in the resolver's order (an IPv6 address of
global scope sorts before IPv4 loopback, RFC 6724 rule 6):
  silent-first   2001:db8::9, where every SYN vanishes; 127.0.0.1
  refused-first  2001:db8::2, a local address where nothing listens; 127.0.0.1
  ipv6-only      2001:db8::2 alone, relayed to the simulator on 127.0.0.1

VEXA_ETC names the directory whose files the tool reads (default /etc), as in test_resolver.py.
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time

from harness import Simulator, run_binary, write_config

NAME = "appliance.vexa.test"
HOSTS = {
    "silent-first": f"2001:db8::9 {NAME}\n127.0.0.1 {NAME}\n",
    "refused-first": f"2001:db8::2 {NAME}\n127.0.0.1 {NAME}\n",
    "ipv6-only": f"2001:db8::2 {NAME}\n",
}


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(listener, port):
    while True:
        conn, _ = listener.accept()
        upstream = socket.create_connection(("127.0.0.1", port))
        threading.Thread(target=pipe, args=(conn, upstream), daemon=True).start()
        threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()


def main():
    state_dir, case = sys.argv[1], sys.argv[2]
    sh("ip", "link", "set", "lo", "up")
    # 2001:db8::/64 lies on one end of a veth pair, and 2001:db8::9 has a fixed link-layer
    # address that the other end does not own: the frames carrying its SYNs are dropped there,
    # and no error ever comes back.
    sh("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1")
    sh("ip", "link", "set", "v0", "up")
    sh("ip", "link", "set", "v1", "up")
    sh("ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "v0", "nodad")
    sh("ip", "-6", "neigh", "add", "2001:db8::9", "lladdr", "02:00:00:00:00:09", "dev", "v0",
       "nud", "permanent")
    sh("ip", "-6", "addr", "add", "2001:db8::2/128", "dev", "lo", "nodad")
    etc = os.environ.get("VEXA_ETC", "/etc")
    names = os.path.join(state_dir, "names")
    os.makedirs(names, exist_ok=True)
    files = {"hosts": "127.0.0.1 localhost\n" + HOSTS[case], "nsswitch.conf": "hosts: files\n"}
    for f, text in files.items():
        with open(os.path.join(names, f), "w", encoding="utf-8") as out:
            out.write(text)
        target = os.path.join(etc, f)
        if not os.path.exists(target):
            open(target, "a", encoding="utf-8").close()
        sh("mount", "--bind", os.path.join(names, f), target)

    sim = Simulator(os.path.join(state_dir, "sim"), dns=[NAME])
    try:
        if case == "ipv6-only":
            listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            listener.bind(("2001:db8::2", sim.port))
            listener.listen(16)
            threading.Thread(target=relay, args=(listener, sim.port), daemon=True).start()
        config = write_config(os.path.join(state_dir, "config.ini"), f"{NAME}:{sim.port}", "local",
                              None)
        start = time.monotonic()
        run = run_binary(["--config", config, "--id", "1", "--value", "example.com",
                          "--cacert", sim.cert])
        took = time.monotonic() - start
        print(json.dumps({"exit": run.exit, "stdout": run.stdout, "stderr": run.stderr,
                          "seconds": took, "connections": len(sim.connections())}))
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
