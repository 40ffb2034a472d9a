"""A private Firebird server (3.0 or 4.0, the one scripts/firebird-layout.sh names) for the
outbox tests and benchmark: the installed server binary
run from a root of its own (firebird.conf with free RemoteServicePort and RemoteAuxPort, its own
security database, lock and temporary directories), so no Firebird of the machine is used or
changed. Needs root (the server runs as user firebird). Every process is recorded in WORK/pids.
"""

import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_common import WAIT, Failure, check, free_ports, wait_for  # noqa: E402,F401



def _layout():
    """The FB_* variables of scripts/firebird-layout.sh: Firebird 3.0 on Debian 12, 4.0 on 13."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "firebird-layout.sh")
    env = {k: v for k, v in os.environ.items() if not k.startswith("FB_")}
    out = subprocess.run(["bash", script, "--all"], capture_output=True, text=True, env=env,
                         check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


LAYOUT = _layout()
FB_VERSION = LAYOUT["FB_VERSION"]
FB_LIB = LAYOUT["FB_LIB"]
# Debian 13's /usr/sbin/firebird, isql-fb and fbsvcmgr are wrappers that set FIREBIRD to the
# installed root; the private root needs the programs themselves.
FB_SERVER = LAYOUT["FB_SERVER"]
ISQL = LAYOUT["FB_ISQL"]
FBSVCMGR = LAYOUT["FB_SVCMGR"]
SYSTEM_CONF = LAYOUT["FB_CONF"]
SYSTEM_SECDB = LAYOUT["FB_SECDB"]
SECDB_NAME = LAYOUT["FB_SECDB_NAME"]


def record(work, proc):
    with open(os.path.join(work, "pids"), "a") as f:
        f.write(f"{proc.pid}\n")


class PrivateFirebird:
    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "fbroot")
        self.lock = os.path.join(work, "fblock")
        self.tmp = os.path.join(work, "fbtmp")
        self.dbdir = os.path.join(work, "db")
        self.db = os.path.join(self.dbdir, "outbox.fdb")
        self.password = secrets.token_hex(12)
        self.port, self.aux_port = free_ports(2)
        self.server = None
        self.env = dict(os.environ, FIREBIRD=self.root, FIREBIRD_LOCK=self.lock,
                        FIREBIRD_TMP=self.tmp, ISC_USER="SYSDBA", ISC_PASSWORD=self.password,
                        LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("PYTHONPATH", None)

    @property
    def dsn(self):
        return f"127.0.0.1/{self.port}:{self.db}"

    def prepare(self):
        os.makedirs(self.root)
        for name in ("intl", "lib", "plugins", "firebird.msg"):
            if FB_VERSION == "3.0":
                os.symlink(os.path.join(FB_LIB, name), os.path.join(self.root, name))
            elif os.path.isdir(os.path.join(FB_LIB, name)):
                # Firebird 4 refuses a plug-in whose real path is not the one it asked for.
                shutil.copytree(os.path.join(FB_LIB, name), os.path.join(self.root, name))
            else:
                shutil.copy(os.path.join(FB_LIB, name), os.path.join(self.root, name))
        for name in ("plugins.conf", "fbtrace.conf"):
            shutil.copy(os.path.join(FB_LIB, name), os.path.join(self.root, name))
        secdb = os.path.join(self.root, SECDB_NAME)
        with open(SYSTEM_CONF) as f:
            conf = [line for line in f if not re.match(
                r"\s*(RemoteServicePort|RemoteAuxPort|RemoteBindAddress|SecurityDatabase|IpcName)"
                r"\s*=", line) and not re.match(r"\s*include\s+service-port\.conf", line)]
        conf.append(f"RemoteServicePort = {self.port}\nRemoteAuxPort = {self.aux_port}\n"
                    f"RemoteBindAddress = 127.0.0.1\nSecurityDatabase = {secdb}\n"
                    f"IpcName = korvalo_outbox_{os.getpid()}\n")
        with open(os.path.join(self.root, "firebird.conf"), "w") as f:
            f.writelines(conf)
        shutil.copy(SYSTEM_SECDB, secdb)
        with open(os.path.join(self.root, "databases.conf"), "w") as f:
            f.write(f"security.db = {secdb}\n{{\n  RemoteAccess = false\n}}\n")
        for d in (self.lock, self.tmp, self.dbdir):
            os.makedirs(d)
        subprocess.run(["chown", "-R", "firebird:firebird", self.root, self.lock, self.tmp,
                        self.dbdir], check=True)
        os.chmod(self.work, 0o755)
        self.isql_embedded(secdb, f"CREATE OR ALTER USER SYSDBA PASSWORD '{self.password}';\n")

    def isql_embedded(self, database, sql):
        run = subprocess.run(["runuser", "-u", "firebird", "--", "env", f"FIREBIRD={self.root}",
                              f"FIREBIRD_LOCK={self.lock}", f"FIREBIRD_TMP={self.tmp}",
                              "LC_ALL=C.UTF-8", ISQL, "-q", "-ch", "UTF8", "-user", "SYSDBA",
                              database], input=sql, capture_output=True, text=True, timeout=WAIT,
                             cwd="/")
        check(run.returncode == 0 and not run.stderr.strip(),
              f"embedded isql failed ({run.returncode}): {run.stderr.strip()}")
        return run.stdout

    def start(self):
        self.server = subprocess.Popen(
            ["setpriv", "--reuid=firebird", "--regid=firebird", "--init-groups", FB_SERVER],
            stdout=open(os.path.join(self.work, "server.out"), "ab"), stderr=subprocess.STDOUT,
            cwd="/", env=self.env)
        record(self.work, self.server)

        def answers():
            check(self.server.poll() is None, "the Firebird server exited at start")
            return subprocess.run(
                [FBSVCMGR, f"127.0.0.1/{self.port}:service_mgr", "info_server_version"],
                env=self.env, capture_output=True, timeout=WAIT).returncode == 0
        wait_for(answers, "the Firebird server to answer")

    def stop(self):
        if not self.server or self.server.poll() is not None:
            return
        self.server.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                self.server.wait(timeout=1)
                return
            except subprocess.TimeoutExpired:
                with socket.socket() as s:
                    s.settimeout(1)
                    s.connect_ex(("127.0.0.1", self.port))
        self.server.kill()
        self.server.wait()

    def isql(self, sql, user=None, password=None, check_errors=True, timeout=WAIT, dsn=None):
        env = dict(self.env)
        if user:
            env["ISC_USER"], env["ISC_PASSWORD"] = user, password
        args = ["isql-fb", "-q", "-ch", "UTF8"]
        if dsn != "":
            args.append(dsn or self.dsn)
        run = subprocess.run(args, input=sql, env=env, capture_output=True, text=True,
                             timeout=timeout)
        if check_errors:
            check(run.returncode == 0 and not run.stderr.strip(),
                  f"isql failed ({run.returncode}): {run.stderr.strip()}\nSQL: {sql[:2000]}")
            return run.stdout
        return run

    def isql_file(self, path, dsn=None):
        run = subprocess.run(["isql-fb", "-q", "-ch", "UTF8", "-i", path, dsn or self.dsn],
                             env=self.env,
                             capture_output=True, text=True, timeout=WAIT)
        return run

    def create_database(self, dsn=None):
        self.isql(f"CREATE DATABASE '{dsn or self.dsn}' DEFAULT CHARACTER SET UTF8;\n", dsn="")
