#!/usr/bin/python3
"""A throw-away Samba Active Directory domain controller for tests (Debian's samba,
samba-ad-provision, samba-dsdb-modules, samba-vfs-modules and winbind).

The domain lives in one temporary directory: `samba-tool domain provision --targetdir` writes
its smb.conf, databases and sysvol there, and `samba -i` runs it in the foreground, logging to
DIR/samba.log. Its KDC, LDAP, DNS and winbind listen on the loopback interface only, so the DC
belongs in a network namespace of the test's own (enter_private_network below); there it owns
127.0.0.1:88 and 127.0.0.1:53 without disturbing the machine. It is stopped by its process id.

Nothing here prints a password or a key; the administrator's password is random and stays in
this process.

    enter_private_network(directory, {"dc1.ad.test": "127.0.0.1", ...})
    dc = SambaDc(directory)
    dc.provision(); dc.start()
    dc.apply([("add_user", "alice", password), ("export_keytab", "alice@AD.TEST", path)])
    ...
    dc.stop()
"""

import ctypes
import json
import os
import secrets
import shutil
import signal
import subprocess
import threading
import time

from mit_kdc import port_open

PROGRAMS = ("samba", "samba-tool", "ntlm_auth", "wbinfo")
# The directory in which libwbclient (wbinfo, ntlm_auth) looks for winbindd's socket; it cannot
# be configured, so the DC's own socket directory is bind-mounted over it.
WINBINDD_SOCKET_DIR = "/run/samba/winbindd"
# msDS-SupportedEncryptionTypes bits (MS-KILE 2.2.7)
ENC_RC4 = 0x4
ENC_AES128 = 0x8
ENC_AES256 = 0x10

_CLONE_NEWNS = 0x00020000
_CLONE_NEWNET = 0x40000000


def missing():
    """The programs of a Samba DC that are not installed (empty when all are), plus the VFS
    module that provisioning needs for the sysvol's ACLs."""
    gone = [p for p in PROGRAMS if shutil.which(p) is None and
            not os.path.exists(os.path.join("/usr/sbin", p))]
    vfs = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "samba-vfs-modules"],
                         capture_output=True, text=True)
    if not vfs.stdout.startswith("ii"):
        gone.append("samba-vfs-modules")
    return gone


def enter_private_network(directory, hosts):
    """Moves this process, and so every process it starts from now on, into a network
    namespace of its own with only the loopback interface, and a mount namespace in which
    /etc/hosts maps the given names to addresses, /etc/resolv.conf names 127.0.0.1 (the DC's
    DNS server) and nothing of the machine's mounts changes. Needs root and a single thread.
    Raises OSError when the kernel refuses."""
    if threading.active_count() != 1:
        raise OSError("a network namespace can only be entered by a single-threaded process")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET | _CLONE_NEWNS) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "unshare(CLONE_NEWNET|CLONE_NEWNS): " + os.strerror(err))
    os.makedirs(directory, exist_ok=True)
    hosts_file = os.path.join(directory, "hosts")
    with open(hosts_file, "w") as f:
        f.write("127.0.0.1 localhost\n")
        for name, address in hosts.items():
            f.write("%s %s %s\n" % (address, name, name.split(".")[0]))
    resolv = os.path.join(directory, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\n")
    # Mounts made from here on stay in this namespace.
    _run(["mount", "--make-rprivate", "/"])
    _run(["ip", "link", "set", "lo", "up"])
    _run(["mount", "--bind", hosts_file, "/etc/hosts"])
    _run(["mount", "--bind", resolv, "/etc/resolv.conf"])


def _run(argv, env=None, check=True, input=None):
    r = subprocess.run(argv, env=env, input=input, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True,
                       stdin=None if input is not None else subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv[:3]), r.returncode,
                                                   r.stdout.strip()[-3000:]))
    return r.stdout


# Applies SambaDc.apply's steps; argv[1] is the DC's smb.conf, the steps come as JSON on stdin.
_ADMIN_SCRIPT = r"""
import json, sys, time
import ldb
from samba import enable_net_export_keytab
from samba.auth import system_session
from samba.net import Net
from samba.param import LoadParm
from samba.samdb import SamDB

lp = LoadParm()
lp.load(sys.argv[1])
db = SamDB(session_info=system_session(), lp=lp)
enable_net_export_keytab()
net = Net(None, lp)


def account(name):
    return "(sAMAccountName=%s)" % ldb.binary_encode(name)


def dn(name):
    [res] = db.search(expression=account(name), attrs=["dn"])
    return res.dn


for step in json.loads(sys.stdin.readline()):
    op, args = step[0], step[1:]
    if op == "add_user":
        db.newuser(args[0], args[1])
    elif op == "set_password":
        db.setpassword(account(args[0]), args[1])
    elif op == "add_spn":
        m = ldb.Message(dn(args[1]))
        m["servicePrincipalName"] = ldb.MessageElement([args[0]], ldb.FLAG_MOD_ADD,
                                                       "servicePrincipalName")
        db.modify(m)
    elif op == "set":
        m = ldb.Message(dn(args[0]))
        for k, v in args[1].items():
            m[k] = ldb.MessageElement([] if v is None else [v],
                                      ldb.FLAG_MOD_DELETE if v is None else ldb.FLAG_MOD_REPLACE,
                                      k)
        db.modify(m)
    elif op == "set_kvno":
        # msDS-KeyVersionNumber is the version of unicodePwd in the replication metadata;
        # rewriting that version needs the control that lets metadata be changed directly.
        from samba.dcerpc import drsblobs, drsuapi
        from samba.ndr import ndr_pack, ndr_unpack
        target = dn(args[0])
        [res] = db.search(base=target, scope=ldb.SCOPE_BASE, attrs=["replPropertyMetaData"])
        meta = ndr_unpack(drsblobs.replPropertyMetaDataBlob, res["replPropertyMetaData"][0])
        usn = db.sequence_number(ldb.SEQ_NEXT)  # the change needs a USN of its own
        for o in meta.ctr.array:
            if o.attid == drsuapi.DRSUAPI_ATTID_unicodePwd:
                o.version = args[1]
                o.local_usn = usn
        m = ldb.Message(target)
        m["replPropertyMetaData"] = ldb.MessageElement(ndr_pack(meta), ldb.FLAG_MOD_REPLACE,
                                                       "replPropertyMetaData")
        db.modify(m, controls=["local_oid:1.3.6.1.4.1.7165.4.3.14:0"])
    elif op == "disable":
        db.disable_account(account(args[0]))
    elif op == "export_keytab":
        net.export_keytab(keytab=args[1], principal=args[0])
    elif op == "next_second":
        time.sleep(1.02 - time.time() % 1)
    else:
        raise SystemExit("unknown step " + op)
"""


class SambaDc:
    def __init__(self, directory, realm="AD.TEST", domain="ADTEST", host="dc1"):
        self.dir = directory
        self.realm = realm
        self.domain = domain
        self.host = host
        self.dns_domain = realm.lower()
        self.smb_conf = os.path.join(directory, "etc", "smb.conf")
        self.log = os.path.join(directory, "samba.log")
        self.socket_dir = os.path.join(directory, "winbindd")
        self.pid = 0
        self._proc = None
        self._admin_password = "Adm-" + secrets.token_urlsafe(18) + "-9a"
        self.provision_seconds = 0.0
        self.start_seconds = 0.0

    # -- life cycle ---------------------------------------------------------------------------

    def provision(self):
        """A new forest of one domain in the directory. The machine's /etc/samba/smb.conf is
        not read (an empty configuration stands in for it), so whatever the samba package left
        there has no say."""
        os.makedirs(self.dir, exist_ok=True)
        empty = os.path.join(self.dir, "empty.conf")
        open(empty, "w").close()
        d = self.dir
        options = {
            "interfaces": "lo",
            "bind interfaces only": "yes",
            "dns forwarder": "none",
            "tls enabled": "no",
            # A single DC needs no replication, NetBIOS, WINS, time signing or DNS updates.
            "server services": "-nbt -wrepl -ntp_signd -kcc -drepl -dnsupdate",
            "pid directory": os.path.join(d, "run"),
            "ncalrpc dir": os.path.join(d, "ncalrpc"),
            "winbindd socket directory": self.socket_dir,
            "log file": os.path.join(d, "log.%m"),
            "log level": "1 kerberos:3 auth_audit:3",
        }
        argv = ["samba-tool", "domain", "provision", "-s", empty, "--targetdir", d,
                "--realm", self.realm, "--domain", self.domain, "--server-role", "dc",
                "--dns-backend", "SAMBA_INTERNAL", "--host-name", self.host,
                "--host-ip", "127.0.0.1", "--adminpass", self._admin_password]
        for k, v in options.items():
            argv.append("--option=%s=%s" % (k, v))
        started = time.monotonic()
        with open(os.path.join(d, "provision.log"), "w") as out:
            r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT)
        self.provision_seconds = time.monotonic() - started
        if r.returncode != 0:
            with open(os.path.join(d, "provision.log")) as f:
                raise RuntimeError("samba-tool domain provision failed:\n" + f.read()[-3000:])
        return self

    def start(self, timeout=60):
        """Runs `samba -i` and waits until winbind answers `wbinfo --ping-dc` and the KDC
        listens. The DC's winbind socket directory is bind-mounted over WINBINDD_SOCKET_DIR (in
        the caller's mount namespace)."""
        os.makedirs(self.socket_dir, exist_ok=True)
        os.makedirs(WINBINDD_SOCKET_DIR, exist_ok=True)
        _run(["mount", "--bind", self.socket_dir, WINBINDD_SOCKET_DIR])
        started = time.monotonic()
        # In the foreground samba ends when its standard input does: the pipe's other end is
        # held by this process, so a test run that is killed does not leave the DC behind.
        with open(self.log, "ab") as out:
            self._proc = subprocess.Popen(
                ["samba", "-i", "-s", self.smb_conf, "--debug-stdout"],
                stdin=subprocess.PIPE, stdout=out, stderr=out, start_new_session=True)
        self.pid = self._proc.pid
        deadline = started + timeout
        while True:
            if self._proc.poll() is not None:
                raise RuntimeError("samba exited with %d; see %s" % (self._proc.returncode,
                                                                     self.log))
            if port_open(88) and self.wbinfo("--ping-dc", check=False)[0] == 0:
                break
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("samba did not come up in %d s; see %s" % (timeout, self.log))
            time.sleep(0.05)
        self.start_seconds = time.monotonic() - started
        return self

    def stop(self):
        """Ends samba by its process id: SIGTERM, which it passes on to the services it
        started; SIGKILL to its process group after ten seconds."""
        if not self._proc:
            return
        if self._proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.pid, signal.SIGKILL)
                self._proc.wait()
        self._proc.stdin.close()
        self._proc = None
        self.pid = 0

    # -- administration -------------------------------------------------------------------------

    def wbinfo(self, *args, check=True):
        r = subprocess.run(["wbinfo"] + list(args), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError("wbinfo %s failed: %s" % (" ".join(args), r.stderr.strip()))
        return r.returncode, r.stdout

    def apply(self, steps):
        """Runs administration steps, in order, in one process of Samba's Python bindings on
        the DC's own databases (what samba-tool does, without a process per command). Steps:
          ("add_user", name, password)      an account with the UPN name@dns.domain
          ("set_password", name, password)  new keys of a higher key version
          ("set_kvno", name, version)       the account's key version, as password changes
                                            would have counted it (its unicodePwd metadata)
          ("add_spn", spn, name)
          ("set", name, {attribute: text or None})   replaced, or deleted for None
          ("disable", name)
          ("export_keytab", principal, path)  appends every key the DC holds for it
          ("next_second",)                  waits for the clock's next second
        Passwords reach the script through a pipe, never on a command line."""
        _run(["/usr/bin/python3", "-c", _ADMIN_SCRIPT, self.smb_conf],
             input=json.dumps(steps) + "\n")

    def write_krb5_conf(self, path, libdefaults=None):
        """A krb5.conf for this realm, its KDC at 127.0.0.1:88. libdefaults: extra relations."""
        lines = ["[libdefaults]", "    default_realm = %s" % self.realm,
                 "    dns_lookup_kdc = false", "    dns_lookup_realm = false", "    rdns = false",
                 "    allow_weak_crypto = true",
                 "    permitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 "
                 "arcfour-hmac"]
        for k, v in (libdefaults or {}).items():
            lines.append("    %s = %s" % (k, v))
        lines += ["", "[realms]", "    %s = {" % self.realm, "        kdc = 127.0.0.1:88",
                  "    }", "", "[domain_realm]", "    .%s = %s" % (self.dns_domain, self.realm),
                  ""]
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return path
