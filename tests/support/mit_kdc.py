#!/usr/bin/python3
"""A throw-away MIT KDC for tests (Debian's krb5-kdc and krb5-admin-server).

Everything lives in one temporary directory: kdc.conf, a krb5.conf that points at the KDC, the
database made by `kdb5_util create -s`, the KDC's log, and the keytabs exported for the tests.
The KDC (`krb5kdc -n`) listens on 127.0.0.1 only, on one port chosen free for both UDP and TCP,
and is stopped by its process id.

From Python:

    with MitKdc(realm="TEST.REALM") as kdc:
        kdc.add_principal("svc/host", requires_preauth=True)
        kt = kdc.export_keytab(["svc/host"])
        ... kdc.krb5_conf, kdc.port ...

From any other test (a C++ test starts this as a subprocess):

    mit_kdc.py start --dir DIR [--realm R] [--principal NAME[:preauth]]... [--time-offset S]
        prints one JSON object: {"pid", "port", "realm", "dir", "krb5_conf", "kdc_conf",
        "keytab", "principals", "env"} and leaves the KDC running
    mit_kdc.py stop --dir DIR
        stops the KDC whose process id is recorded in DIR/state.json

Every principal gets random keys of all six encryption types of the realm, and `keytab`
holds all of them (kvno 1 each); tests pick the types they want. No key or password is
printed.
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# All six types of the client, as MIT's kdc.conf and kadmin spell them.
ENCTYPES = [
    "aes256-cts-hmac-sha1-96",
    "aes128-cts-hmac-sha1-96",
    "aes256-cts-hmac-sha384-192",
    "aes128-cts-hmac-sha256-128",
    "des3-cbc-sha1",
    "arcfour-hmac",
]

SBIN = "/usr/sbin"


def _tool(name):
    path = os.path.join(SBIN, name)
    return path if os.path.exists(path) else (shutil.which(name) or path)


def available():
    """True when the KDC programs are installed."""
    return all(os.path.exists(_tool(t)) for t in ("krb5kdc", "kdb5_util", "kadmin.local"))


def _free_port():
    """A port number that is free on 127.0.0.1 for both TCP and UDP right now."""
    for _ in range(100):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            udp.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            tcp.close()
            udp.close()
    raise RuntimeError("no free port on 127.0.0.1")


def port_open(port):
    """Whether something accepts TCP connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def _gone(pid):
    """True when the process has ended: no such process, or a zombie that its new parent (the
    KDC outlives the fixture's process) has not reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def _end(pid, proc=None):
    """Ends the KDC by its process id: SIGTERM, and SIGKILL when it has not gone after a tenth
    of a second (krb5kdc takes up to two seconds to notice SIGTERM)."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 0.1
    killed = False
    while True:
        if proc is not None:
            if proc.poll() is not None:
                return
        elif _gone(pid):
            return
        if not killed and time.monotonic() > deadline:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                return
            killed = True
        time.sleep(0.005)


class MitKdc:
    def __init__(self, realm="TEST.REALM", directory=None, time_offset=0, domain_realm=None):
        """domain_realm: host or .domain -> realm, the KDC's own [domain_realm], from which it
        refers host-based services it does not hold to another realm."""
        self.realm = realm
        self.time_offset = time_offset
        self.domain_realm = dict(domain_realm or {})
        self._own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="mit-kdc-")
        os.makedirs(self.dir, exist_ok=True)
        self.kdc_conf = os.path.join(self.dir, "kdc.conf")
        self.krb5_conf = os.path.join(self.dir, "krb5.conf")
        self.log = os.path.join(self.dir, "kdc.log")
        self.port = 0
        self.pid = 0
        self.principals = []
        self._proc = None

    # -- configuration -----------------------------------------------------------------------

    def env(self):
        """The environment for MIT's tools and programs that use this realm."""
        env = dict(os.environ)
        env["KRB5_CONFIG"] = self.krb5_conf
        env["KRB5_KDC_PROFILE"] = self.kdc_conf
        env["KRB5RCACHETYPE"] = "none"
        env["KRB5CCNAME"] = "FILE:" + os.path.join(self.dir, "ccache")
        env.pop("KRB5_KTNAME", None)
        env.pop("KRB5_CLIENT_KTNAME", None)
        return env

    def _write_configs(self):
        d = self.dir
        listen = "127.0.0.1:%d" % self.port
        with open(self.kdc_conf, "w") as f:
            f.write(
                "[kdcdefaults]\n"
                "    kdc_listen = %(listen)s\n"
                "    kdc_tcp_listen = %(listen)s\n"
                "\n"
                "[realms]\n"
                "    %(realm)s = {\n"
                "        database_name = %(d)s/principal\n"
                "        key_stash_file = %(d)s/stash\n"
                "        acl_file = %(d)s/kadm5.acl\n"
                "        admin_keytab = %(d)s/kadm5.keytab\n"
                "        kdc_listen = %(listen)s\n"
                "        kdc_tcp_listen = %(listen)s\n"
                "        kadmind_listen = 127.0.0.1:%(adm)d\n"
                "        max_life = 24h\n"
                "        max_renewable_life = 7d\n"
                "        master_key_type = aes256-cts-hmac-sha1-96\n"
                "        supported_enctypes = %(types)s\n"
                "    }\n"
                "\n"
                "[logging]\n"
                "    kdc = FILE:%(d)s/kdc.log\n"
                "    admin_server = FILE:%(d)s/kadmin.log\n"
                % {"listen": listen, "realm": self.realm, "d": d, "adm": _free_port(),
                   "types": " ".join(t + ":normal" for t in ENCTYPES)}
            )
        with open(os.path.join(d, "kadm5.acl"), "w") as f:
            f.write("*/admin@%s *\n" % self.realm)
        self.write_krb5_conf(self.krb5_conf, domain_realm=self.domain_realm)

    def write_krb5_conf(self, path, libdefaults=None, kdcs=None, domain_realm=None):
        """Writes a krb5.conf for this realm. libdefaults: extra relations (name -> value);
        kdcs: the kdc values (default: this KDC); domain_realm: host or .domain -> realm. The
        [realms] section comes last, so that more realms can be appended to the file."""
        lines = [
            "[libdefaults]",
            "    default_realm = %s" % self.realm,
            "    dns_lookup_kdc = false",
            "    dns_lookup_realm = false",
            "    rdns = false",
            "    allow_des3 = true",
            "    allow_rc4 = true",
            "    allow_weak_crypto = true",
            "    permitted_enctypes = %s" % " ".join(ENCTYPES),
        ]
        for k, v in (libdefaults or {}).items():
            lines.append("    %s = %s" % (k, v))
        if domain_realm:
            lines += ["", "[domain_realm]"]
            lines += ["    %s = %s" % (k, v) for k, v in domain_realm.items()]
        lines += ["", "[realms]", "    %s = {" % self.realm]
        for k in kdcs if kdcs is not None else ["127.0.0.1:%d" % self.port]:
            lines.append("        kdc = %s" % k)
        lines += ["    }", ""]
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return path

    # -- life cycle ---------------------------------------------------------------------------

    def _run(self, *argv, check=True):
        r = subprocess.run(list(argv), env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (os.path.basename(argv[0]), r.returncode,
                                                       r.stdout.strip()[-2000:]))
        return r.stdout

    def kadmin(self, *queries):
        """Runs kadmin.local queries in one process (they are read from its standard input)."""
        r = subprocess.run([_tool("kadmin.local"), "-r", self.realm], env=self.env(),
                           input="".join(q + "\n" for q in queries), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        # kadmin.local reports failures as "function: message while doing ..." and still exits
        # with status 0.
        for line in r.stdout.splitlines():
            low = line.lower()
            if " while " in low or "error" in low or "failed" in low or "not found" in low:
                raise RuntimeError("kadmin.local: %s" % line.strip())
        if r.returncode != 0:
            raise RuntimeError("kadmin.local failed (%d)" % r.returncode)
        return r.stdout

    def start(self):
        if not available():
            raise RuntimeError("MIT KDC programs are not installed")
        self.port = _free_port()
        self._write_configs()
        # The master password only unlocks the stash made here; it is never shown.
        self._run(_tool("kdb5_util"), "create", "-s", "-r", self.realm,
                  "-P", secrets.token_hex(16))
        self._spawn()
        return self

    def _spawn(self):
        argv = [_tool("krb5kdc"), "-n", "-r", self.realm]
        if self.time_offset:
            argv += ["-T", str(self.time_offset)]
        for attempt in range(5):
            with open(self.log + ".out", "ab") as out:
                self._proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL,
                                              stdout=out, stderr=out, start_new_session=True)
            self.pid = self._proc.pid
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if self._proc.poll() is not None:
                    break
                if port_open(self.port):
                    return
                time.sleep(0.02)
            self.stop()
            # Lost the port to someone else: take another one.
            self.port = _free_port()
            self._write_configs()
        raise RuntimeError("krb5kdc did not start; see %s" % self.log)

    def stop(self):
        if self.pid:
            _end(self.pid, self._proc)
            self.pid = 0
            self._proc = None

    def cleanup(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # -- principals and keytabs ---------------------------------------------------------------

    def _addprinc(self, name, requires_preauth, password):
        flags = "+requires_preauth" if requires_preauth else "-requires_preauth"
        keys = "-e \"%s\"" % " ".join(t + ":normal" for t in ENCTYPES)
        if password is None:
            return "addprinc -randkey %s %s %s" % (keys, flags, name)
        return "addprinc -pw %s %s %s %s" % (password, keys, flags, name)

    def add_principal(self, name, requires_preauth=False, password=None):
        """Adds a principal with keys of every type (random keys unless a password is given)."""
        self.kadmin(self._addprinc(name, requires_preauth, password))
        self.principals.append(name)
        return "%s@%s" % (name, self.realm)

    def add_principals(self, specs, keytab=None):
        """Adds principals given as (name, requires_preauth) and exports all their keys to one
        keytab, in a single kadmin.local run. Returns the keytab's path."""
        keytab = keytab or os.path.join(self.dir, "client.keytab")
        queries = [self._addprinc(n, p, None) for n, p in specs]
        queries += ["ktadd -k %s -norandkey %s" % (keytab, n) for n, _ in specs]
        self.kadmin(*queries)
        self.principals += [n for n, _ in specs]
        return keytab

    def export_keytab(self, names, path=None):
        """Exports every key of the named principals (as stored, no new keys) to a keytab."""
        path = path or os.path.join(self.dir, "client.keytab")
        self.kadmin(*["ktadd -k %s -norandkey %s" % (path, n) for n in names])
        return path

    def state(self):
        return {
            "pid": self.pid,
            "port": self.port,
            "realm": self.realm,
            "dir": self.dir,
            "krb5_conf": self.krb5_conf,
            "kdc_conf": self.kdc_conf,
            "log": self.log,
            "principals": ["%s@%s" % (p, self.realm) for p in self.principals],
            "env": {"KRB5_CONFIG": self.krb5_conf, "KRB5_KDC_PROFILE": self.kdc_conf},
        }


def _cli(argv):
    p = argparse.ArgumentParser(description="Start or stop a throw-away MIT KDC on 127.0.0.1.")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("--dir", required=True, help="an empty directory for the realm's files")
    s.add_argument("--realm", default="TEST.REALM")
    s.add_argument("--principal", action="append", default=[],
                   help="NAME or NAME:preauth; may be repeated")
    s.add_argument("--time-offset", type=int, default=0,
                   help="seconds added to the KDC's clock")
    t = sub.add_parser("stop")
    t.add_argument("--dir", required=True)
    args = p.parse_args(argv)

    state_path = os.path.join(args.dir, "state.json")
    if args.cmd == "stop":
        with open(state_path) as f:
            _end(json.load(f)["pid"])
        return 0

    kdc = MitKdc(realm=args.realm, directory=args.dir, time_offset=args.time_offset)
    kdc.start()
    try:
        wanted = []
        for item in args.principal:
            name, _, opt = item.partition(":")
            wanted.append((name, opt == "preauth"))
        state = kdc.state()
        state["keytab"] = kdc.add_principals(wanted) if wanted else ""
        state["principals"] = kdc.state()["principals"]
        with open(state_path, "w") as f:
            json.dump(state, f)
    except Exception:
        kdc.stop()
        raise
    # The KDC keeps running after this process ends; `stop` ends it by its process id.
    kdc._proc = None
    print(json.dumps(state))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(_cli(sys.argv[1:]))
