"""End-to-end test of libKorvalo.so under a real Firebird server.

Runs the server binary of the installed Firebird from a private root (its own firebird.conf with
a free RemoteServicePort, its own security database and lock directory, its own module directory
holding the library under test), so that a Firebird server of the machine is neither used nor
disturbed. The library itself works on the real /etc/Korvalo.conf and /var/log/Korvalo.log; the
caller (scripts/e2e/firebird.sh) saves and restores both. Messages go to aiosmtpd on a free
loopback port. Every process started here is recorded in WORK/pids and stopped on every path.
"""

import argparse
import concurrent.futures
import email
import email.header
import email.policy
import email.utils
import hashlib
import mailbox
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_common import WAIT, Failure, check, free_ports, wait_for  # noqa: E402
from e2e_common import PATTERN_DECLARATIONS, pattern_blob_psql, pattern_bytes  # noqa: E402
from outbox_observe import EventListener, metric, parse_exposition  # noqa: E402

PYTHON = "/usr/bin/python3"
FB_VERSION = "3.0"  # --firebird 4.0 inside the root of scripts/e2e/firebird4.sh
FB_LIB = "/usr/lib/x86_64-linux-gnu/firebird/3.0"
FB_SERVER = "/usr/sbin/firebird"
ISQL = "isql-fb"
FBSVCMGR = "fbsvcmgr"
SYSTEM_CONF = "/etc/firebird/3.0/firebird.conf"
SYSTEM_SECDB = "/var/lib/firebird/3.0/system/security3.fdb"


def use_firebird(version):
    global FB_VERSION, FB_LIB, SYSTEM_CONF, SYSTEM_SECDB, FB_SERVER, ISQL, FBSVCMGR
    FB_VERSION = version
    if version != "3.0":
        # Debian 13's /usr/sbin/firebird, isql-fb and fbsvcmgr are one wrapper that sets
        # FIREBIRD to the installed root; run the programs themselves, with the private root.
        bin_dir = f"/usr/lib/firebird/{version}/bin"
        FB_SERVER = f"{bin_dir}/firebird"
        ISQL = f"{bin_dir}/isql" if os.path.exists(f"{bin_dir}/isql") else f"{bin_dir}/isql-fb"
        FBSVCMGR = f"{bin_dir}/fbsvcmgr"
    FB_LIB = f"/usr/lib/x86_64-linux-gnu/firebird/{version}"
    SYSTEM_CONF = f"/etc/firebird/{version}/firebird.conf"
    SYSTEM_SECDB = f"/var/lib/firebird/{version}/system/security{version.split('.')[0]}.fdb"


KORVALO_CONF = "/etc/Korvalo.conf"
KORVALO_LOG = "/var/log/Korvalo.log"

MAILER_HEADERS = ["From", "Subject", "To", "Date", "Message-ID", "X-Priority", "X-Library",
                  "X-Mailer"]
CATCHER_HEADERS = ["X-Peer", "X-MailFrom", "X-RcptTo"]  # added by aiosmtpd on receipt
# A body with 8-bit text is labelled and goes quoted-printable: these follow "To".
MIME_HEADERS = ["Content-Type", "MIME-Version", "Content-Transfer-Encoding"]
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - "
# What a failed call names before its error entry at log levels 2 to 4.
NOT_SENT = f"(?:{STAMP}    NOT SENT - [^\n]*\n)*"


class Terminated(BaseException):
    pass


def on_signal(signum, _frame):
    raise Terminated(f"signal {signum}")


def user_ids(name):
    entry = pwd.getpwnam(name)
    return entry.pw_uid, entry.pw_gid


def write_file(path, text, owner, mode):
    with open(path, "w", encoding="latin-1") as f:
        f.write(text)
    uid, gid = user_ids(owner)
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def korvalo_conf(port, log_level=4):
    return (f"[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port={port}\nlog_level={log_level}\n"
            "smtp_username=\nsmtp_password=\nbcc=\n\n")


class Log:
    """Reads what the library appended to the activity log since the last mark."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0

    def new(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        return data.decode("latin-1")


class Mailbox:
    def __init__(self, path):
        self.path = path
        self.seen = set()

    def keys(self):
        return set(mailbox.Maildir(self.path, create=False).keys())

    def new_messages(self, count):
        """Waits for exactly `count` messages that arrived since the last call, and returns them."""
        box = mailbox.Maildir(self.path, create=False)
        wait_for(lambda: len(self.keys() - self.seen) >= count, f"{count} new message(s)")
        time.sleep(0.2)  # a surplus message would show up now
        fresh = sorted(self.keys() - self.seen)
        check(len(fresh) == count, f"expected {count} new message(s), got {len(fresh)}")
        self.seen.update(fresh)
        msgs = []
        for key in fresh:
            msgs.append(email.message_from_bytes(box.get_bytes(key), policy=email.policy.compat32))
        return msgs


class Harness:
    def __init__(self, build, work, source):
        self.build = build
        self.work = work
        self.source = source
        self.library = os.path.join(build, "libKorvalo.so")
        self.udr_module = os.path.join(build, "libKorvaloUdr.so")
        self.root = os.path.join(work, "root")
        self.lock = os.path.join(work, "lock")
        self.maildir = os.path.join(work, "mail")
        self.db = os.path.join(work, "db", "e2e.fdb")
        self.password = secrets.token_hex(12)
        self.fb_port, self.smtp_port, self.dead_port = free_ports(3)
        self.server = None
        self.catcher = None
        self.env = dict(os.environ, FIREBIRD=self.root, FIREBIRD_LOCK=self.lock,
                        ISC_USER="SYSDBA", ISC_PASSWORD=self.password,
                        LANG="C.UTF-8", LC_ALL="C.UTF-8")  # under C, isql-fb drops non-ASCII input
        self.env.pop("PYTHONPATH", None)

    # --- processes -------------------------------------------------------------------------
    def record(self, proc):
        with open(os.path.join(self.work, "pids"), "a") as f:
            f.write(f"{proc.pid}\n")

    def start_catcher(self):
        os.makedirs(self.maildir)
        uid, gid = user_ids("nobody")
        for sub in ("", "new", "cur", "tmp"):
            path = os.path.join(self.maildir, sub)
            os.makedirs(path, exist_ok=True)
            os.chown(path, uid, gid)
        self.catcher = subprocess.Popen(
            ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", PYTHON, "-m",
             "aiosmtpd", "-n", "-l", f"127.0.0.1:{self.smtp_port}", "-c",
             "aiosmtpd.handlers.Mailbox", self.maildir],
            stdout=open(os.path.join(self.work, "aiosmtpd.out"), "wb"), stderr=subprocess.STDOUT,
            cwd="/", env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        self.record(self.catcher)

        def listening():
            check(self.catcher.poll() is None, "aiosmtpd exited at start")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.smtp_port)) == 0
        wait_for(listening, "aiosmtpd to listen")
        self.mail = Mailbox(self.maildir)

    def prepare_root(self):
        """A private Firebird root: the installed plugins, messages and character sets, and its
        own configuration, security database, lock directory and module directory."""
        os.makedirs(self.root)
        for name in ("lib", "plugins", "firebird.msg"):
            if FB_VERSION == "3.0":
                os.symlink(os.path.join(FB_LIB, name), os.path.join(self.root, name))
            elif os.path.isdir(os.path.join(FB_LIB, name)):
                # Firebird 4 refuses a plug-in whose real path is not the one it asked for.
                shutil.copytree(os.path.join(FB_LIB, name), os.path.join(self.root, name),
                                symlinks=False)
            else:
                shutil.copy(os.path.join(FB_LIB, name), os.path.join(self.root, name))
        # The character sets beyond the built-in ones (WIN1252) load only from an intl/ of
        # the root's own: a link to the installed one is not followed.
        os.makedirs(os.path.join(self.root, "intl"))
        for name in ("fbintl.conf", "libfbintl.so"):
            shutil.copy(os.path.join(FB_LIB, "intl", name), os.path.join(self.root, "intl", name))
        for name in ("plugins.conf", "fbtrace.conf"):
            shutil.copy(os.path.join(FB_LIB, name), os.path.join(self.root, name))
        # The UDR engine looks for modules in its configured path: point it at a private
        # directory holding the module under test, as the setup script fills plugins/udr.
        udr = os.path.join(self.root, "udr")
        with open(os.path.join(self.root, "plugins.conf")) as f:
            plugins = f.read()
        plugins, count = re.subn(r"(?m)^(\s*path\s*=\s*)\$\(dir_plugins\)/udr\s*$",
                                 lambda m: m.group(1) + udr, plugins)
        check(count == 1, "plugins.conf has no UDR path to redirect")
        with open(os.path.join(self.root, "plugins.conf"), "w") as f:
            f.write(plugins)
        install = subprocess.run([os.path.join(self.source, "scripts", "install-udr.sh"),
                                  self.udr_module], env=dict(os.environ, FB_UDR_DIR=udr),
                                 capture_output=True, text=True, timeout=WAIT)
        check(install.returncode == 0 and "installed" in install.stdout,
              f"install-udr: {install.stdout}{install.stderr}")
        # SecurityDatabase is set explicitly: the default is the machine's own security
        # database, which this test must neither use nor change.
        secdb = os.path.join(self.root, "security3.fdb")
        with open(SYSTEM_CONF) as f:
            conf = [line for line in f if not re.match(
                r"\s*(RemoteServicePort|RemoteBindAddress|SecurityDatabase|UdfAccess)\s*=", line)
                and not re.match(r"\s*include\s+service-port\.conf", line)]  # Firebird 4
        # A relative UdfAccess path is taken from the installed root, not from $FIREBIRD: name
        # the private module directory in full.
        udf = os.path.join(self.root, "UDF")
        conf.append(f"RemoteServicePort = {self.fb_port}\nRemoteBindAddress = 127.0.0.1\n"
                    f"SecurityDatabase = {secdb}\nUdfAccess = Restrict {udf}\n")
        subprocess.run(["install", "-D", "-m", "0644", self.library,
                        os.path.join(udf, "libKorvalo.so")], check=True)
        with open(os.path.join(self.root, "firebird.conf"), "w") as f:
            f.writelines(conf)
        shutil.copy(SYSTEM_SECDB, secdb)
        with open(os.path.join(self.root, "databases.conf"), "w") as f:
            f.write(f"security.db = {secdb}\n{{\n  RemoteAccess = false\n}}\n")
        os.makedirs(self.lock)
        os.makedirs(os.path.dirname(self.db))
        subprocess.run(["chown", "-R", "firebird:firebird", self.root, self.lock,
                        os.path.dirname(self.db)], check=True)
        os.chmod(self.work, 0o755)
        # A password of this run only, set in the private security database (embedded access).
        self.isql_embedded(secdb, f"CREATE OR ALTER USER SYSDBA PASSWORD '{self.password}';\n")

    def setup_script(self):
        """The setup script on scratch copies of firebird.conf and of the module directory: it
        sets UdfAccess and installs the module with a new inode; a second run changes nothing."""
        scratch = os.path.join(self.work, "setup")
        os.makedirs(os.path.join(scratch, "UDF"))
        conf = os.path.join(scratch, "firebird.conf")
        shutil.copy(SYSTEM_CONF, conf)
        module = os.path.join(scratch, "UDF", "libKorvalo.so")
        with open(module, "wb") as f:
            f.write(b"an older module")
        # A second name keeps the old file alive, as a server that has it mapped would.
        os.link(module, module + ".mapped")
        udr = os.path.join(scratch, "plugins", "udr")
        env = dict(os.environ, FB_CONF=conf, FB_UDF_DIR=os.path.dirname(module),
                   FB_UDR_DIR=udr, FB_PIDFILE=os.path.join(scratch, "no-server.pid"))
        script = os.path.join(self.source, "scripts", "setup-firebird.sh")
        first = subprocess.run([script, self.library], env=env, capture_output=True, text=True,
                               timeout=120)
        check(first.returncode == 0, f"setup failed: {first.stdout}{first.stderr}")
        active = [line.strip() for line in open(conf) if re.match(r"\s*UdfAccess\s*=", line)]
        check(active == ["UdfAccess = Restrict UDF"], f"UdfAccess lines after setup: {active}")
        check(open(module, "rb").read() == open(self.library, "rb").read(), "module not installed")
        check(open(module + ".mapped", "rb").read() == b"an older module",
              "module overwritten in place")
        check(open(os.path.join(udr, "libKorvaloUdr.so"), "rb").read()
              == open(self.udr_module, "rb").read(), "UDR module not installed")
        second = subprocess.run([script, self.library], env=env, capture_output=True, text=True,
                                timeout=120)
        check(second.returncode == 0 and "nothing to change" in second.stdout
              and "changed:" not in second.stdout, f"second setup run: {second.stdout}")
        return first.stdout.strip().splitlines()

    def start_server(self):
        self.server = subprocess.Popen(
            ["setpriv", "--reuid=firebird", "--regid=firebird", "--init-groups", FB_SERVER],
            stdout=open(os.path.join(self.work, "server.out"), "wb"), stderr=subprocess.STDOUT,
            cwd="/", env=self.env)
        self.record(self.server)

        last = []

        def answers():
            check(self.server.poll() is None, "the Firebird server exited at start")
            run = subprocess.run(
                [FBSVCMGR, f"127.0.0.1/{self.fb_port}:service_mgr", "info_server_version"],
                env=self.env, capture_output=True, text=True, timeout=WAIT)
            last[:] = [run.stdout + run.stderr]
            return run.returncode == 0
        try:
            wait_for(answers, "the Firebird server to answer")
        except Failure as e:
            raise Failure(f"{e}; fbsvcmgr said: {''.join(last).strip()}") from None

    def stop_server(self):
        """SIGTERM; returns False when the server had to be killed. Now and then (about once in
        thirty stops on these machines) the server sits in its listener's one-minute poll after
        the signal; a connect now and then wakes the listener."""
        if not self.server or self.server.poll() is not None:
            return True
        self.server.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                self.server.wait(timeout=1)
                return True
            except subprocess.TimeoutExpired:
                with socket.socket() as s:
                    s.settimeout(1)
                    s.connect_ex(("127.0.0.1", self.fb_port))
        self.server.kill()
        self.server.wait()
        return False

    def stop_all(self):
        self.stop_server()
        if self.catcher and self.catcher.poll() is None:
            self.catcher.terminate()
            try:
                self.catcher.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.catcher.kill()
                self.catcher.wait()

    def describe(self, target):
        """'socket:[inode]' -> its TCP endpoints and state, from /proc/net."""
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if not m:
            return target
        for table in ("tcp", "tcp6", "udp", "unix", "netlink"):
            try:
                with open(f"/proc/{self.server.pid}/net/{table}") as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                if table == "unix" and len(cols) >= 7 and cols[6] == m.group(1):
                    return f"unix socket {cols[7] if len(cols) > 7 else ''}"
                if table == "netlink":
                    if len(cols) > 9 and cols[9] == m.group(1):
                        return f"netlink socket, protocol {cols[1]}"
                    continue
                if table != "unix" and len(cols) > 9 and cols[9] == m.group(1):
                    def ep(text):
                        host, port = text.split(":")
                        return f"{'.'.join(str(b) for b in bytes.fromhex(host)[::-1])}:" \
                               f"{int(port, 16)}" if len(host) == 8 else f"[{host}]:{int(port, 16)}"
                    return f"{table} {ep(cols[1])} -> {ep(cols[2])} state {cols[3]}"
        # Not in those tables (an unconnected or reset TCP socket, UDP over IPv6, raw): what
        # ss says of the inode, with its state and protocol.
        try:
            run = subprocess.run(["ss", "-a", "-e", "-n", "-p", "-w", "-t", "-u", "-x", "-0"],
                                 capture_output=True, text=True, timeout=5)
            lines = [line for line in run.stdout.splitlines() if f"ino:{m.group(1)} " in line]
            if lines:
                return f"{target} ({' | '.join(' '.join(line.split()) for line in lines)})"
        except (OSError, subprocess.SubprocessError):
            pass
        return target

    def server_fds(self):
        """The server's open descriptors: number -> (what it refers to, close-on-exec)."""
        fds = {}
        for fd in os.listdir(f"/proc/{self.server.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.server.pid}/fd/{fd}")
                with open(f"/proc/{self.server.pid}/fdinfo/{fd}") as f:
                    flags = int(re.search(r"flags:\s*(\d+)", f.read()).group(1), 8)
            except (FileNotFoundError, ProcessLookupError):
                continue
            fds[int(fd)] = (target, bool(flags & os.O_CLOEXEC))
        return fds

    # --- SQL ----------------------------------------------------------------------------------
    def isql_run(self, sql, database=None, timeout=WAIT):
        target = [f"127.0.0.1/{self.fb_port}:{self.db}"] if database is None else []
        return subprocess.run([ISQL, "-q", "-ch", "UTF8", *target], input=sql,
                              env=self.env, capture_output=True, text=True, timeout=timeout)

    def isql(self, sql, database=None, timeout=WAIT):
        run = self.isql_run(sql, database, timeout)
        check(run.returncode == 0 and not run.stderr.strip(),
              f"isql failed ({run.returncode}): {run.stderr.strip()}\nSQL: {sql}")
        return run.stdout

    def isql_embedded(self, database, sql):
        run = subprocess.run(["runuser", "-u", "firebird", "--", "env", f"FIREBIRD={self.root}",
                              f"FIREBIRD_LOCK={self.lock}", "LC_ALL=C.UTF-8", ISQL, "-q",
                              "-ch", "UTF8",
                              "-user", "SYSDBA", database], input=sql, capture_output=True,
                             text=True, timeout=WAIT, cwd="/")
        check(run.returncode == 0 and not run.stderr.strip(),
              f"embedded isql failed ({run.returncode}): {run.stderr.strip()}")
        return run.stdout

    def results(self, output):
        return [int(v) for v in re.findall(r"RESULT=(-?\d+)", output)]

    def create_database(self):
        self.isql(f"CREATE DATABASE '127.0.0.1/{self.fb_port}:{self.db}' "
                  "DEFAULT CHARACTER SET UTF8;\n", database="")
        for name in ("korvalo.sql", "trigger-example.sql", "korvalo-udr.sql"):
            with open(os.path.join(self.source, "sql", name)) as f:
                self.isql(f.read())
        outbox = os.path.join(self.source, "sql", "outbox.sql")
        if os.path.exists(outbox):
            with open(outbox) as f:
                self.isql(f.read())
        else:
            # A stand-in of the outbox's table and queue procedure, with the procedure's
            # signature, until sql/outbox.sql is in the tree.
            self.isql(OUTBOX_STAND_IN)
        self.isql(TEXT_TABLES)
        self.isql("SET TERM ^ ;\n"
                  "CREATE PROCEDURE NOTIFY_ADMINS (SUBJ VARCHAR(200), BODY VARCHAR(2000))\n"
                  "  RETURNS (RESULT INTEGER) AS\n"
                  "BEGIN\n"
                  "  RESULT = SendMail('Korvalo Procedure <proc@example.com>',\n"
                  "                    'admins@example.com', :SUBJ, :BODY);\n"
                  "  SUSPEND;\n"
                  "END^\nSET TERM ; ^\nCOMMIT;\n")


def sql_text(value):
    return "NULL" if value is None else "'" + value.replace("'", "''") + "'"


def select_call(sender, recipients, subject, body):
    args = ", ".join(sql_text(v) for v in (sender, recipients, subject, body))
    return f"SELECT 'RESULT=' || SendMail({args}) FROM RDB$DATABASE;\n"


# The body substitutions: backslash-n and backslash-N end a line with CR, backslash-r and
# backslash-R with LF, <br> and <BR> with CR; other spellings of the break tag stay.
BODY_IN = r"first\nsecond<br>third\r\nfourth<BR>fifth <br/> <Br> kept\Nsixth\Rseventh<br>.dot"
BODY_LINES = ["first", "second", "third", "", "fourth", "fifth <br/> <Br> kept", "sixth",
              "seventh", ".dot"]


def check_message(msg, *, header_from, subject, to, mail_from, rcpt_to, body_lines,
                  charset=None):
    names = msg.keys()
    check(names[-3:] == CATCHER_HEADERS, f"unexpected trailing headers {names}")
    expected_names = [n for n, v in zip(MAILER_HEADERS, [header_from, subject, to, 1, 1, 1, 1, 1])
                      if v]
    if charset:
        at = expected_names.index("Date")
        expected_names[at:at] = MIME_HEADERS
        check(msg.get_content_charset() == charset, f"body charset {msg['Content-Type']!r}")
        check(msg["Content-Transfer-Encoding"] == "quoted-printable",
              f"transfer encoding {msg['Content-Transfer-Encoding']!r}")
    check(names[:-3] == expected_names, f"header block {names[:-3]} != {expected_names}")
    expected = {"From": header_from, "Subject": subject, "To": to, "X-Priority": "3",
                "X-Library": "Korvalo 2.0.0", "X-Mailer": "Korvalo UDF for Firebird"}
    for name in expected_names:
        if name in expected:
            check(msg[name] == expected[name], f"{name}: {msg[name]!r} != {expected[name]!r}")
    date = email.utils.parsedate_to_datetime(msg["Date"])
    check(date.tzinfo is not None and abs(date.timestamp() - time.time()) < 120,
          f"Date {msg['Date']!r} is not the current time")
    check(msg["X-MailFrom"] == mail_from, f"envelope sender {msg['X-MailFrom']!r}")
    check(msg["X-RcptTo"] == rcpt_to, f"envelope recipients {msg['X-RcptTo']!r}")
    payload = msg.get_payload(decode=True).decode("utf-8")
    check(payload.splitlines() == body_lines, f"body {payload!r} != {body_lines!r}")


# The outbox's table and queue procedure as the UDR's queue function needs them, with the
# procedure's signature, for a tree without sql/outbox.sql.
OUTBOX_STAND_IN = """
CREATE TABLE KORVALO_OUTBOX (
  ID         BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  CREATED_AT TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
  SENDER     VARCHAR(1024) CHARACTER SET UTF8,
  RECIPIENTS VARCHAR(8191) CHARACTER SET UTF8,
  SUBJECT    VARCHAR(1024) CHARACTER SET UTF8,
  BODY       BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
  STATUS     VARCHAR(16) DEFAULT 'queued' NOT NULL);
SET TERM ^ ;
CREATE PROCEDURE KORVALO_QUEUE (
  SENDER     VARCHAR(1024) CHARACTER SET UTF8,
  RECIPIENTS VARCHAR(8191) CHARACTER SET UTF8,
  SUBJECT    VARCHAR(1024) CHARACTER SET UTF8,
  BODY       BLOB SUB_TYPE TEXT CHARACTER SET UTF8)
  RETURNS (ID BIGINT) AS
BEGIN
  INSERT INTO KORVALO_OUTBOX (SENDER, RECIPIENTS, SUBJECT, BODY)
    VALUES (:SENDER, :RECIPIENTS, :SUBJECT, :BODY) RETURNING ID INTO :ID;
END^
SET TERM ; ^
COMMIT;
"""

# Text in the database's other character sets. WIN1252 holds the Latin text; UTF8 also holds
# Cyrillic, Greek, CJK and a 4-byte emoji; the NONE column gets the WIN1252 bytes as they are.
LATIN = "Grüße aus Köln – 5 € „zitiert“"
WORLD = "Привет, Ελληνικά, 世界 😀"
TEXT_TABLES = f"""
CREATE TABLE KORVALO_TEXTS (
  ID   INTEGER NOT NULL PRIMARY KEY,
  W    VARCHAR(200) CHARACTER SET WIN1252,
  WB   BLOB SUB_TYPE TEXT CHARACTER SET WIN1252,
  U    VARCHAR(200) CHARACTER SET UTF8,
  UB   BLOB SUB_TYPE TEXT CHARACTER SET UTF8,
  N    VARCHAR(200) CHARACTER SET NONE);
COMMIT;
INSERT INTO KORVALO_TEXTS (ID, W, WB, U, UB)
  VALUES (1, '{LATIN}', '{LATIN}\\n{LATIN}', '{WORLD}', '{WORLD}\\n{WORLD}');
UPDATE KORVALO_TEXTS SET N = W;
COMMIT;
"""


def utf8_text(header_value):
    """The text of a header as its encoded words' bytes read as UTF-8; every word must be
    labelled UTF-8."""
    parts = email.header.decode_header(header_value)
    labels = {c.lower() for _, c in parts if c}
    check(labels <= {"utf-8"}, f"{header_value!r} labelled {labels}")
    try:
        return str(email.header.make_header([(p, "utf-8" if c else None) for p, c in parts]))
    except UnicodeDecodeError as e:
        raise Failure(f"{header_value!r} does not decode as UTF-8: {e}") from None


def udr_call(function, sender, recipients, subject, body, label="RESULT"):
    args = ", ".join(a if a.startswith(("(", "CAST", "T.")) else sql_text(a) if a != "NULL"
                     else "NULL" for a in (sender, recipients, subject, body))
    return f"SELECT '{label}=' || {function}({args}) FROM KORVALO_TEXTS T WHERE T.ID = 1;\n"


def udr_steps(h, step):
    """The external routines of libKorvaloUdr.so: KORVALO_SEND_MAIL, KORVALO_QUEUE_MAIL and
    KORVALO_VERSION."""

    def version():
        # The version the build was made as is project()'s in the top-level CMakeLists.txt.
        with open(os.path.join(h.source, "CMakeLists.txt")) as f:
            wanted = re.search(r"project\(Korvalo\s+VERSION\s+([0-9][0-9.]*)", f.read())
        check(wanted is not None, "CMakeLists.txt names no project version")
        out = h.isql("SELECT 'VERSION=' || KORVALO_VERSION() || '|' FROM RDB$DATABASE;\n")
        check(re.findall(r"VERSION=([^|\n]*)\|", out) == [wanted.group(1)],
              f"KORVALO_VERSION() returned {out!r}, the build is {wanted.group(1)}")
        check(h.log.new() == "", "KORVALO_VERSION() wrote to the activity log")
    step("UDR KORVALO_VERSION() names the version of the loaded module", version)

    def charsets():
        # Subject and body from WIN1252 columns, then from UTF8 columns: both arrive as UTF-8.
        for subject, body, text in (("T.W", "T.WB", LATIN), ("T.U", "T.UB", WORLD)):
            out = h.isql(udr_call("KORVALO_SEND_MAIL", "Jörg Müller <joerg@example.com>",
                                  "Zoë <zoe@example.com>", subject, body))
            check(h.results(out) == [1], f"KORVALO_SEND_MAIL returned {out!r}")
            (msg,) = h.mail.new_messages(1)
            check(utf8_text(msg["Subject"]) == text, f"subject {msg['Subject']!r}")
            check(email.utils.parseaddr(utf8_text(msg["From"]))
                  == ("Jörg Müller", "joerg@example.com"), f"From {msg['From']!r}")
            check(email.utils.parseaddr(utf8_text(msg["To"])) == ("Zoë", "zoe@example.com"),
                  f"To {msg['To']!r}")
            check(msg["X-MailFrom"] == "joerg@example.com", f"envelope {msg['X-MailFrom']!r}")
            payload = msg.get_payload(decode=True)
            check(msg.get_content_charset() == "utf-8", f"body charset {msg['Content-Type']}")
            check(payload.decode("utf-8", "replace").splitlines() == [text, text],
                  f"body {payload!r} in {msg.as_string()!r}")
            log = h.log.new()
            # The log holds the recipients' UTF-8 bytes (read here as Latin-1).
            check("OK -  To: Zoë <zoe@example.com>\n".encode("utf-8").decode("latin-1") in log,
                  f"log {log!r}")
    step("UDR KORVALO_SEND_MAIL: WIN1252 and UTF8 columns (subject, body) arrive as UTF-8",
         charsets)

    def none_cast():
        run = h.isql_run(udr_call("KORVALO_SEND_MAIL", "a@example.com", "b@example.com",
                                  "T.N", "x"))
        check("Malformed string" in run.stderr, f"NONE column: {run.stdout}{run.stderr}")
        cast = "CAST(T.N AS VARCHAR(200) CHARACTER SET WIN1252)"
        octets = ("CAST(CAST(T.N AS VARCHAR(200) CHARACTER SET OCTETS) "
                  "AS VARCHAR(200) CHARACTER SET WIN1252)")
        out = h.isql(udr_call("KORVALO_SEND_MAIL", "a@example.com", "b@example.com", cast, "x")
                     + udr_call("KORVALO_SEND_MAIL", "a@example.com", "b@example.com", octets,
                                "x"))
        check(h.results(out) == [1, 1], f"cast NONE column returned {out!r}")
        for msg in h.mail.new_messages(2):
            check(utf8_text(msg["Subject"]) == LATIN, f"subject {msg['Subject']!r}")
        h.log.new()
    step("UDR: a NONE column fails with Malformed string; cast to its character set it arrives",
         none_cast)

    def nulls():
        out = h.isql(udr_call("KORVALO_SEND_MAIL", "NULL", "erin@example.com", "NULL", "NULL"))
        check(h.results(out) == [1], f"NULL sender/subject/body returned {out!r}")
        (msg,) = h.mail.new_messages(1)
        check_message(msg, header_from=None, subject=None, to="erin@example.com",
                      mail_from="<>", rcpt_to="erin@example.com", body_lines=[])
        h.log.new()
        out = h.isql(udr_call("KORVALO_SEND_MAIL", "NULL", "NULL", "NULL", "NULL"))
        check(h.results(out) == [-2], f"all NULL returned {out!r}")
        log = h.log.new()
        check(re.fullmatch(f"{NOT_SENT}{STAMP}#ERROR \\(-2\\)# - [^\n]*RCPT[^\n]*\n\n", log),
              f"log after the refused DATA: {log!r}")
        time.sleep(0.2)
        check(not (h.mail.keys() - h.mail.seen), "all-NULL call delivered a message")
    step("UDR: SQL NULL arguments as SendMail's null pointers; without recipients -2", nulls)

    # A body of 1,600 lines of 64 octets plus CR LF, about 100 KB, built in PSQL as a BLOB.
    big_lines = [f"line {i:05d} " + "x" * 53 for i in range(1600)]
    build_big = ("DECLARE B BLOB SUB_TYPE TEXT CHARACTER SET UTF8 = '';\n"
                 "  DECLARE I INTEGER = 0;\n"
                 "BEGIN\n"
                 "  WHILE (I < 1600) DO BEGIN\n"
                 "    B = B || 'line ' || LPAD(I, 5, '0') || ' ' || RPAD('', 53, 'x')"
                 " || ASCII_CHAR(13) || ASCII_CHAR(10);\n"
                 "    I = I + 1;\n"
                 "  END\n")

    def big_body():
        out = h.isql("SET TERM ^ ;\nEXECUTE BLOCK RETURNS (RESULT INTEGER) AS\n  " + build_big +
                     "  RESULT = KORVALO_SEND_MAIL('big@example.com', 'gina@example.com', "
                     "'100 KB', B);\n  SUSPEND;\nEND^\nSET TERM ; ^\n")
        check(re.search(r"^\s+1\s*$", out, re.M), f"EXECUTE BLOCK output {out!r}")
        (msg,) = h.mail.new_messages(1)
        check_message(msg, header_from="big@example.com", subject="100 KB",
                      to="gina@example.com", mail_from="big@example.com",
                      rcpt_to="gina@example.com", body_lines=big_lines)
        h.log.new()
    step("UDR: a 100 KB body (a BLOB built in PSQL) arrives whole", big_body)

    def rows(where):
        out = h.isql("SELECT 'ROW=' || ID || '|' || STATUS || '|' || COALESCE(SENDER, '<null>') "
                     "|| '|' || RECIPIENTS || '|' || SUBJECT || '|' || OCTET_LENGTH(BODY) || '|' "
                     "|| CAST(SUBSTRING(BODY FROM 1 FOR 64) AS VARCHAR(64) CHARACTER SET UTF8)"
                     f" FROM KORVALO_OUTBOX WHERE {where} ORDER BY ID;\n")
        return [line.split("ROW=", 1)[1].rstrip().split("|")
                for line in out.splitlines() if "ROW=" in line]

    def queue():
        sent_before = h.mail.keys()
        # Committed: the row holds the WIN1252 column's text as UTF-8; the result is its ID.
        out = h.isql(udr_call("KORVALO_QUEUE_MAIL", "Jörg <joerg@example.com>",
                              "a@example.com, Zoë <zoe@example.com>", "T.W", "T.WB", "ID")
                     + "COMMIT;\n")
        ids = [int(v) for v in re.findall(r"ID=(\d+)", out)]
        check(len(ids) == 1, f"KORVALO_QUEUE_MAIL output {out!r}")
        got = rows(f"ID = {ids[0]}")
        wb = f"{LATIN}\\n{LATIN}"
        check(got == [[str(ids[0]), "queued", "Jörg <joerg@example.com>",
                       "a@example.com, Zoë <zoe@example.com>", LATIN,
                       str(len(wb.encode("utf-8"))), wb]], f"queued row {got!r}")
        # Rolled back: no row.
        h.isql(udr_call("KORVALO_QUEUE_MAIL", "a@example.com", "b@example.com",
                        "rolled back", "x", "ID") + "ROLLBACK;\n")
        check(rows("SUBJECT = 'rolled back'") == [], "a rolled-back queue call left a row")
        # A bad address fails the caller's statement inside its transaction: the statement
        # before it in the same transaction commits, the bad ones queue nothing.
        run = h.isql_run(udr_call("KORVALO_QUEUE_MAIL", "a@example.com", "b@example.com",
                                  "kept", "x", "ID")
                         + udr_call("KORVALO_QUEUE_MAIL", "a@example.com",
                                    "b@example.com, Bob <>", "bad", "x", "ID")
                         + udr_call("KORVALO_QUEUE_MAIL", "Db <db@example.com> x@y",
                                    "b@example.com", "bad", "x", "ID")
                         + udr_call("KORVALO_QUEUE_MAIL", "a@example.com", "NULL", "bad",
                                    "x", "ID") + "COMMIT;\n")
        for text in ('KORVALO_QUEUE_MAIL: recipient 2 of "b@example.com, Bob <>": "Bob" is not',
                     'KORVALO_QUEUE_MAIL: sender "Db <db@example.com> x@y": @ Outside address',
                     'KORVALO_QUEUE_MAIL: recipients "": no recipient address'):
            check(text in run.stderr, f"error {text!r} not in {run.stderr!r}")
        kept = rows("SUBJECT IN ('kept', 'bad')")
        check([r[4] for r in kept] == ["kept"],
              f"rows after the bad addresses: {kept!r}; isql said {run.stdout!r}")
        # NULL sender and a 100 KB body from PSQL go in as they are.
        out = h.isql("SET TERM ^ ;\nEXECUTE BLOCK RETURNS (ID BIGINT) AS\n  " + build_big +
                     "  ID = KORVALO_QUEUE_MAIL(NULL, 'gina@example.com', '100 KB queued', B);\n"
                     "  SUSPEND;\nEND^\nSET TERM ; ^\nCOMMIT;\n")
        got = rows("SUBJECT = '100 KB queued'")
        big = "\r\n".join(big_lines) + "\r\n"
        check(len(got) == 1 and got[0][1:] == ["queued", "<null>", "gina@example.com",
                                                "100 KB queued", str(len(big)), big_lines[0]],
              f"100 KB row {got!r}")
        time.sleep(0.2)
        check(h.mail.keys() == sent_before, "KORVALO_QUEUE_MAIL sent a message itself")
        check(h.log.new() == "", "KORVALO_QUEUE_MAIL wrote to the activity log")
    step("UDR KORVALO_QUEUE_MAIL: commits and rolls back with the caller; a bad address "
         "fails the statement; NULL and 100 KB bodies queue", queue)

    def send_full():
        # The trailing parameters are optional (DEFAULT NULL): the four-argument calls above use
        # the same function. Given, they reach the message.
        headers = "'List-Unsubscribe: <https://example.com/u>' || ASCII_CHAR(10) || " \
                  "'List-Unsubscribe-Post: List-Unsubscribe=One-Click'"
        out = h.isql("SELECT 'RESULT=' || KORVALO_SEND_MAIL('db@example.com', 'ann@example.com', "
                     "'Bericht März', 'Text', 'carl@example.com', 'hidden@example.com', "
                     "'dba@example.com', '<p>Grüße</p>', 'high', " + headers +
                     ") FROM RDB$DATABASE;\n")
        check(h.results(out) == [1], f"KORVALO_SEND_MAIL returned {out!r}")
        (msg,) = h.mail.new_messages(1)
        check(msg["X-RcptTo"] == "ann@example.com, carl@example.com, hidden@example.com",
              f"envelope recipients {msg['X-RcptTo']!r}")
        header = "".join(f"{k}: {v}\n" for k, v in msg.items()
                         if k not in ("X-RcptTo", "X-MailFrom", "X-Peer"))
        check("hidden@example.com" not in header, f"the Bcc address in the header: {header!r}")
        for name, value in (("Cc", "carl@example.com"), ("Reply-To", "dba@example.com"),
                            ("X-Priority", "1"), ("Importance", "high"),
                            ("List-Unsubscribe", "<https://example.com/u>"),
                            ("List-Unsubscribe-Post", "List-Unsubscribe=One-Click")):
            check(msg[name] == value, f"{name}: {msg[name]!r}")
        check(msg.get_content_type() == "multipart/alternative", f"type {msg.get_content_type()}")
        parts = [(p.get_content_type(), p.get_payload(decode=True).decode(p.get_content_charset()))
                 for p in msg.get_payload()]
        check(parts == [("text/plain", "Text"), ("text/html", "<p>Grüße</p>")], f"parts {parts!r}")
        h.log.new()
        run = h.isql_run("SELECT 'RESULT=' || KORVALO_SEND_MAIL('db@example.com', "
                         "'ann@example.com', 's', 'b', NULL, NULL, NULL, NULL, NULL, "
                         "'Bcc: x@example.com') FROM RDB$DATABASE;\n")
        check(h.results(run.stdout) == [-2], f"a forbidden field: {run.stdout!r} {run.stderr!r}")
        log = h.log.new()
        check("#ERROR (-2)# - Extra header field not allowed: Bcc" in log, f"log {log!r}")
    step("UDR KORVALO_SEND_MAIL with Cc, Bcc, Reply-To, HTML, priority and list headers; a "
         "forbidden header field is -2", send_full)


# What arrives of the subject "café" per connection character set, in the UTF8 database, for
# the UDR routine (UTF8 parameters) and the UDF (its subject without a character set, so the
# database's UTF8). Each case: the locale isql runs under (it reads its input in the locale's
# encoding and drops bytes that are not valid there), the connection's character set, the SQL
# text of the subject (the bytes of the script) and what arrives: the subject's text, or
# "error: ..." with a piece of the server's message. The same on Firebird 3.0 and 4.0.
CAFE_UTF8 = "café".encode("utf-8")
CAFE_1252 = "café".encode("cp1252")
CP1252_LOCALE = "en_US.CP1252"
CHARSET_CASES = [
    # A real connection character set: the server transliterates the text to UTF-8.
    ("C.UTF-8", "UTF8", b"'" + CAFE_UTF8 + b"'", "café"),
    (CP1252_LOCALE, "WIN1252", b"'" + CAFE_1252 + b"'", "café"),
    # NONE: the bytes have no character set; UTF-8 bytes pass, others cannot become UTF8.
    ("C.UTF-8", "NONE", b"'" + CAFE_UTF8 + b"'", "café"),
    (CP1252_LOCALE, "NONE", b"'" + CAFE_1252 + b"'", "error: Malformed string"),
    # Saying what the bytes are: an introducer, or the OCTETS cast of sql/korvalo-udr.sql.
    (CP1252_LOCALE, "NONE", b"_WIN1252 '" + CAFE_1252 + b"'", "café"),
    (CP1252_LOCALE, "NONE", b"CAST(CAST('" + CAFE_1252 + b"' AS VARCHAR(20) CHARACTER SET OCTETS)"
     b" AS VARCHAR(20) CHARACTER SET WIN1252)", "café"),
    # ASCII only in the script: a hexadecimal literal with its character set, from any connection.
    ("C.UTF-8", "NONE", b"_WIN1252 x'636166E9'", "café"),
    ("C.UTF-8", "UTF8", b"_WIN1252 x'636166E9'", "café"),
    # The trap: Latin bytes in a script that isql reads under a UTF-8 locale lose every
    # non-ASCII byte before they reach the server, whatever the connection says.
    ("C.UTF-8", "WIN1252", b"'" + CAFE_1252 + b"'", "caf"),
    ("C.UTF-8", "NONE", b"'" + CAFE_1252 + b"'", "caf"),
]


def connection_charset_steps(h, step):
    """Pins what arrives of non-ASCII text per connection character set (UDR and UDF)."""
    locales = os.path.join(h.work, "locale")

    def run(locale, charset, sql):
        env = dict(h.env, LANG=locale, LC_ALL=locale, LOCPATH=locales)
        return subprocess.run([ISQL, "-q", "-ch", charset, f"127.0.0.1/{h.fb_port}:{h.db}"],
                              input=sql, env=env, capture_output=True, timeout=WAIT)

    def cases():
        # A Windows-1252 locale of this run's own (glibc's sources, package locales).
        os.makedirs(locales, exist_ok=True)
        made = subprocess.run(["localedef", "-i", "en_US", "-f", "CP1252",
                               os.path.join(locales, CP1252_LOCALE)],
                              capture_output=True, text=True, timeout=WAIT)
        check(os.path.isdir(os.path.join(locales, CP1252_LOCALE)),
              f"localedef: {made.stdout}{made.stderr}")
        seen = []
        for function in ("KORVALO_SEND_MAIL", "SendMail"):
            for locale, charset, subject, want in CHARSET_CASES:
                sql = (b"SELECT 'RESULT=' || " + function.encode() +
                       b"('a@example.com', 'b@example.com', " + subject +
                       b", 'x') FROM RDB$DATABASE;\n")
                out = run(locale, charset, sql)
                stderr = out.stderr.decode("utf-8", "replace").strip()
                results = h.results(out.stdout.decode("latin-1"))
                if results == [1]:
                    (msg,) = h.mail.new_messages(1)
                    got = utf8_text(msg["Subject"])
                elif not results and stderr:
                    got = "error: " + " / ".join(stderr.splitlines())
                else:
                    got = f"result {results}, {stderr!r}"
                h.log.new()
                ok = got == want if not want.startswith("error: ") else want[7:] in got
                seen.append((ok, f"{function}, isql under {locale}, connection {charset}, "
                                 f"{subject!r}: arrived {got!r}"
                                 + ("" if ok else f", expected {want!r}")))
        for ok, line in seen:
            print(f"   {'' if ok else 'WRONG: '}{line}")
        check(all(ok for ok, _ in seen), "what arrived differs from what the table says")
    step("connection character sets NONE, WIN1252, UTF8: what arrives of 'café' (UDR, UDF)",
         cases)


def outbox_steps(h, step):
    """The outbox service of the build on this server: two workers drain one table."""
    worker = os.path.join(h.build, "korvalo-outbox")
    if not (os.path.exists(os.path.join(h.source, "sql", "outbox.sql"))
            and os.access(worker, os.X_OK)):
        print("   outbox steps skipped: no sql/outbox.sql or korvalo-outbox in this tree")
        return

    def counts():
        out = h.isql("SELECT 'N=' || STATUS || '=' || COUNT(*) FROM KORVALO_OUTBOX "
                     "GROUP BY STATUS;\n")
        return {k: int(v) for k, v in re.findall(r"N=(\w+)=(\d+)", out)}

    def app_user():
        # A user holding EXECUTE on the two queue routines and nothing else, as README and
        # sql/outbox.sql say: Firebird 4 also checks SELECT for the procedure's INSERT ...
        # RETURNING, which the script grants to the procedure.
        user, password = "KORVALO_APP_E2E", "app-pw-e2e"
        h.isql(f"CREATE OR ALTER USER {user} PASSWORD '{password}';\n"
               f"GRANT EXECUTE ON PROCEDURE KORVALO_QUEUE TO USER {user};\n"
               f"GRANT EXECUTE ON FUNCTION KORVALO_QUEUE_MAIL TO USER {user};\nCOMMIT;\n")
        try:
            run = subprocess.run(
                [ISQL, "-q", "-ch", "UTF8", f"127.0.0.1/{h.fb_port}:{h.db}"],
                input="EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'p@example.com', 'app p',"
                      " 'x');\nSELECT 'Q=' || KORVALO_QUEUE_MAIL('a@example.com', 'f@example.com',"
                      " 'app f', 'y') FROM RDB$DATABASE;\nCOMMIT;\n"
                      "SELECT COUNT(*) FROM KORVALO_OUTBOX;\n",
                env=dict(h.env, ISC_USER=user, ISC_PASSWORD=password), capture_output=True,
                text=True, timeout=WAIT)
            errors = [line for line in run.stderr.splitlines() if line.strip()]
            # Both queue; the table itself stays closed to the user.
            check(re.search(r"Q=\d+", run.stdout) and len(errors) > 0
                  and "no permission for SELECT access to TABLE KORVALO_OUTBOX" in run.stderr
                  and all("KORVALO_QUEUE" not in e for e in errors),
                  f"application user: {run.stdout!r} {run.stderr!r}")
            out = h.isql("SELECT 'S=' || SUBJECT FROM KORVALO_OUTBOX WHERE SUBJECT STARTING 'app ';\n")
            check(sorted(re.findall(r"S=(app \w)", out)) == ["app f", "app p"],
                  f"rows of the application user: {out!r}")
        finally:
            h.isql(f"DROP USER {user};\nCOMMIT;\n")
    step("outbox: a user with EXECUTE on KORVALO_QUEUE and KORVALO_QUEUE_MAIL only queues "
         "through both and cannot read the table", app_user)
    record_steps(h, step)

    def two_workers():
        n = 400
        # The rows of the queue function's step are not this step's.
        h.isql("DELETE FROM KORVALO_OUTBOX;\nCOMMIT;\n")
        logs = [os.path.join(h.work, f"outbox-{w}.log") for w in "ab"]
        workers = []
        for log in logs:
            proc = subprocess.Popen(
                [worker, "--database", f"127.0.0.1/{h.fb_port}:{h.db}", "--config", KORVALO_CONF,
                 "--log", log, "--poll", "1"],
                env=h.env, stdout=open(log + ".out", "wb"), stderr=subprocess.STDOUT)
            h.record(proc)
            workers.append(proc)
        try:
            # Both are attached and listening before the rows arrive in one commit, so that
            # neither drains the table alone while the other is still starting.
            for log in logs:
                wait_for(lambda log=log: os.path.exists(log) and "event queue KORVALO_OUTBOX "
                         "accepted" in open(log, errors="replace").read(),
                         f"{os.path.basename(log)}: the event queue")
            h.isql("SET TERM ^ ;\nEXECUTE BLOCK AS\nDECLARE I INTEGER = 0;\nDECLARE ID BIGINT;\n"
                   f"BEGIN\n  WHILE (I < {n}) DO BEGIN\n"
                   "    EXECUTE PROCEDURE KORVALO_QUEUE('Bulk <bulk@example.com>', "
                   "'r' || :I || '@example.com', 'bulk ' || :I, 'row ' || :I) RETURNING_VALUES :ID;\n"
                   "    I = I + 1;\n  END\nEND^\nSET TERM ; ^\nCOMMIT;\n")
            wait_for(lambda: counts().get("sent", 0) == n, f"all {n} rows sent", limit=120)
        finally:
            for proc in workers:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
            rcs = [proc.wait(timeout=WAIT) for proc in workers]
        check(rcs == [0, 0], f"worker exit status {rcs} after SIGTERM")
        msgs = h.mail.new_messages(n)
        ids = [m["Message-ID"] for m in msgs]
        check(len(set(ids)) == n, f"{n} deliveries, {len(set(ids))} distinct Message-IDs")
        out = h.isql("SET LIST ON;\nSELECT MESSAGE_ID FROM KORVALO_OUTBOX;\n")
        check(set(re.findall(r"MESSAGE_ID\s+(\S+)", out)) == set(ids),
              "the delivered Message-IDs differ from the table's")
        # Each worker logs one "OK -" line per row it sent: both must have taken part.
        shares = [len(re.findall(r" OK -  To: ", open(p).read())) for p in logs]
        if min(shares) == 0:
            for p in logs:
                print(f"--- {os.path.basename(p)} (tail):\n" + open(p, errors="replace").read()[-2000:])
        check(sum(shares) == n and min(shares) > 0, f"rows sent per worker: {shares}")
        print(f"   rows sent per worker: {shares[0]} and {shares[1]}")
    step("outbox: two korvalo-outbox workers drain 400 rows; every row sent once, both take "
         "part", two_workers)

    def files():
        # The report as a DBA sends it, on this server version: To, Cc, Bcc, Reply-To, HTML
        # with an inline image, a CSV and a 5 MB binary with non-ASCII names, queued by a user
        # with EXECUTE on KORVALO_QUEUE_MAIL, KORVALO_QUEUE and KORVALO_ATTACH only; the worker
        # streams the files from their BLOBs; Python's email and MIME-tools decode every part
        # back to the bytes stored.
        h.isql("DELETE FROM KORVALO_OUTBOX;\nCREATE USER KORVALO_FILES PASSWORD 'files-pw';\n"
               "GRANT EXECUTE ON FUNCTION KORVALO_QUEUE_MAIL TO USER KORVALO_FILES;\n"
               "GRANT EXECUTE ON PROCEDURE KORVALO_QUEUE TO USER KORVALO_FILES;\n"
               "GRANT EXECUTE ON PROCEDURE KORVALO_ATTACH TO USER KORVALO_FILES;\nCOMMIT;\n")

        def as_files(sql):
            return subprocess.run(["isql-fb", "-q", "-ch", "UTF8", "-user", "KORVALO_FILES",
                                   "-password", "files-pw", f"127.0.0.1/{h.fb_port}:{h.db}"],
                                  input=sql, env=h.env, capture_output=True, text=True,
                                  timeout=WAIT)

        def once(name):
            log = os.path.join(h.work, f"outbox-{name}.log")
            done = subprocess.run([worker, "--database", f"127.0.0.1/{h.fb_port}:{h.db}",
                                   "--config", KORVALO_CONF, "--log", log, "--once"], env=h.env,
                                  capture_output=True, text=True, timeout=120)
            check(done.returncode in (0, 1), f"--once: {done.returncode} "
                  f"{open(log).read()[-2000:]}")

        big_size = 5 * 1000 * 1000
        csv = "Konto;Saldo\r\n\u00d6l;12,50\r\n"
        csv_sql = ("'Konto;Saldo' || ASCII_CHAR(13) || ASCII_CHAR(10) || '\u00d6l;12,50' || "
                   "ASCII_CHAR(13) || ASCII_CHAR(10)")
        csv_name = "\u00dcbersicht M\u00e4rz.csv"
        name = "Bilanz M\u00e4rz \u2013 \u00e9t\u00e9.bin"
        subject = "Monatsbericht M\u00e4rz"
        html = "<p>Gr\u00fc\u00dfe</p><img src=\"cid:logo@db\" alt=\"Logo\">"
        sql = ("SET TERM ^ ;\nEXECUTE BLOCK AS\n  DECLARE ID BIGINT;\n" + PATTERN_DECLARATIONS +
               "  DECLARE PNG BLOB SUB_TYPE BINARY;\n  DECLARE B BLOB SUB_TYPE BINARY;\nBEGIN\n"
               + pattern_blob_psql("PNG", 16384, 9) + pattern_blob_psql("B", big_size, 5) +
               f"  ID = KORVALO_QUEUE_MAIL('db@example.com', 'ann@example.com', "
               f"{sql_text(subject)}, '', 'carl@example.com', 'hidden@example.com', "
               "'dba@example.com', " + sql_text(html) + ", 'high');\n"
               "  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, 'logo.png', PNG, NULL, 'logo@db');\n"
               f"  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, {sql_text(csv_name)}, {csv_sql});\n"
               f"  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, {sql_text(name)}, B);\n"
               "END^\nSET TERM ; ^\nCOMMIT;\n")
        run = as_files(sql)
        check(run.returncode == 0 and not run.stderr.strip(), f"queue as KORVALO_FILES: {run}")
        once("files")
        h.mail.new_messages(1)
        envelope = b"X-RcptTo: ann@example.com, carl@example.com, hidden@example.com"
        box = mailbox.Maildir(h.mail.path, create=False)
        (key,) = [k for k in h.mail.keys()
                  if envelope in box.get_bytes(k) and b"<logo@db>" in box.get_bytes(k)]
        raw = box.get_bytes(key)
        path = os.path.join(h.work, "files.eml")
        with open(path, "wb") as f:
            f.write(raw)
        head = raw.split(b"\n\n", 1)[0]
        fields = b"\n".join(line for line in head.split(b"\n")
                            if not line.startswith((b"X-RcptTo:", b"X-MailFrom:", b"X-Peer:")))
        check(b"hidden@example.com" not in fields, "the Bcc address in a header field")
        sha = lambda b: hashlib.sha256(b).hexdigest()  # noqa: E731
        text = lambda t: t.replace("\r\n", "\n").rstrip("\n").encode()  # noqa: E731
        want = [f"/mixed/related|image/png|inline|logo.png|logo.png|<logo@db>|"
                f"{sha(pattern_bytes(16384, 9))}",
                f"/mixed|text/csv|attachment|{csv_name}|{csv_name}|-|{sha(text(csv))}",
                f"/mixed|application/octet-stream|attachment|{name}|{name}|-|"
                f"{sha(pattern_bytes(big_size, 5))}"]
        for tool in (["/usr/bin/python3", os.path.join(h.source, "tests", "support",
                                                       "mime_tree.py")],
                     ["/usr/bin/perl", os.path.join(h.source, "tests", "support",
                                                    "mime_tree.pl")]):
            out = os.path.join(h.work, "tree.txt")
            r = subprocess.run(tool + [path, out], capture_output=True, text=True, timeout=WAIT)
            check(r.returncode == 0, f"{tool[0]}: {r.stderr}")
            tree = open(out, encoding="utf-8").read().splitlines()
            leaves = [line[5:] for line in tree if line.startswith("LEAF ")]
            check(len(leaves) == 5 and leaves[2:] == want
                  and leaves[0].startswith("/mixed/related/alternative|text/plain|")
                  and leaves[1].startswith("/mixed/related/alternative|text/html|")
                  and leaves[1].endswith("|" + sha(html.encode())),
                  f"{tool[0]} decoded {leaves!r}")
            if tool[0].endswith("python3"):
                seen = [line[7:] for line in tree if line.startswith("HEADER ")]
                for field in ("cc|carl@example.com", "reply-to|dba@example.com",
                              f"subject|{subject}", "x-priority|1", "importance|high"):
                    check(field in seen, f"header {field!r} not in {seen!r}")
                check(not [line for line in tree if line.startswith("DEFECT")],
                      f"Python found defects: {tree!r}")

        # Refused at queue time: a blocked extension, a file over max_attachment_size, an extra
        # header field with a forbidden name or a line break.
        def attach(file_name, content_sql):
            return as_files("SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE ID BIGINT; BEGIN\n"
                            "  ID = KORVALO_QUEUE_MAIL('a@example.com', 'b@example.com', 'r', 'x');\n"
                            f"  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, {sql_text(file_name)}, "
                            f"{content_sql});\nEND^\nSET TERM ; ^\nROLLBACK;\n")
        run = attach("Rechnung.PDF.exe", "'MZ'")
        check("KORVALO_ATTACHMENT_BLOCKED" in run.stderr
              and "Attachment file type is blocked (exe): Rechnung.PDF.exe" in run.stderr,
              f"blocked extension: {run.stderr!r}")
        h.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '1000' "
               "WHERE NAME = 'max_attachment_size';\nCOMMIT;\n")
        run = attach("big.bin", "LPAD('', 1001, 'x')")
        h.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '10485760' "
               "WHERE NAME = 'max_attachment_size';\nCOMMIT;\n")
        check("KORVALO_ATTACHMENT_TOO_LARGE" in run.stderr
              and "Attachment of 1001 bytes is over max_attachment_size (1000)" in run.stderr,
              f"over the limit: {run.stderr!r}")
        for headers, error in (("'Bcc: x@example.com'", "Extra header field not allowed: Bcc"),
                               ("'X-A: 1' || ASCII_CHAR(13) || ASCII_CHAR(10) || ' folded'",
                                "Extra header field holds a line break")):
            run = as_files("EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'b@example.com', "
                           f"'s', 'b', NULL, NULL, NULL, NULL, NULL, {headers});\nROLLBACK;\n")
            check("KORVALO_HEADER_REFUSED" in run.stderr and error in run.stderr,
                  f"headers {headers}: {run.stderr!r}")
        # The encoded message over max_message_size: failed by the worker before DATA.
        h.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '3000' "
               "WHERE NAME = 'max_message_size';\nCOMMIT;\n")
        try:
            run = as_files("SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE ID BIGINT; BEGIN\n"
                           "  ID = KORVALO_QUEUE_MAIL('a@example.com', 'b@example.com', "
                           "'too big', 'x');\n"
                           "  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, 'a.bin', LPAD('', 2100, 'x'));"
                           "\nEND^\nSET TERM ; ^\nCOMMIT;\n")
            check(run.returncode == 0 and not run.stderr.strip(), f"queue 'too big': {run}")
            once("too-big")
        finally:
            h.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '26214400' "
                   "WHERE NAME = 'max_message_size';\nCOMMIT;\n")
        out = h.isql("SELECT 'E=' || STATUS || '|' || LAST_ERROR FROM KORVALO_OUTBOX "
                     "WHERE SUBJECT = 'too big';\n")
        check(re.search(r"E=failed\|not sent: the message is \d+ octets encoded, over "
                        r"max_message_size \(3000\)", out), f"row over max_message_size: {out!r}")
    step("outbox: HTML with an inline image, a CSV and a 5 MB file with non-ASCII names, "
         "To/Cc/Bcc/Reply-To, queued with EXECUTE only, streamed from the BLOBs: two parsers "
         "decode every part to its bytes, Bcc only in the envelope; a blocked extension, a file "
         "over the limit and a refused header end at queue time, a message over "
         "max_message_size before DATA", files)

    def alerts():
        # One --once run against a relay that refuses connections: a row whose sender is no
        # address fails (KORVALO_FAILED to a listener, after the mark's commit), a good row meets
        # the relay failure and stays queued; the metrics file and the event log tell both; a
        # row failed 40 days ago goes with its file, one failed 10 days ago stays.
        dsn = f"127.0.0.1/{h.fb_port}:{h.db}"
        conf = os.path.join(h.work, "alerts.conf")
        with open(conf, "w") as f:
            f.write(korvalo_conf(h.dead_port))
        # A reader waits for a settings file changed a moment ago to be quiet; this one is not
        # being written.
        os.utime(conf, (time.time() - 10, time.time() - 10))
        prom = os.path.join(h.work, "alerts.prom")
        log = os.path.join(h.work, "outbox-alerts.log")
        h.isql("DELETE FROM KORVALO_OUTBOX;\nDELETE FROM KORVALO_EVENT_LOG;\n"
               "INSERT INTO KORVALO_OUTBOX (RECIPIENTS, SUBJECT, STATUS, FAILED_AT) VALUES "
               "('x@example.com', 'failed 40', 'failed', DATEADD(-40 DAY TO CURRENT_TIMESTAMP));\n"
               "INSERT INTO KORVALO_OUTBOX (RECIPIENTS, SUBJECT, STATUS, FAILED_AT) VALUES "
               "('x@example.com', 'failed 10', 'failed', DATEADD(-10 DAY TO CURRENT_TIMESTAMP));\n"
               "INSERT INTO KORVALO_OUTBOX_ATTACHMENT (OUTBOX_ID, FILE_NAME, CONTENT, CONTENT_SIZE)"
               " SELECT ID, 'f.txt', 'x', 1 FROM KORVALO_OUTBOX;\nCOMMIT;\n")
        t0 = time.monotonic()
        listener = EventListener(h.build, dsn, h.env, "KORVALO_FAILED",
                                 "SELECT CAST(COUNT(*) AS BIGINT) FROM KORVALO_OUTBOX "
                                 "WHERE STATUS = 'failed'", record=h.record)
        try:
            h.isql("EXECUTE PROCEDURE KORVALO_QUEUE('no address' || ASCII_CHAR(27) || '[2J', "
                   "'x@example.com', 'bad', 'x');\nEXECUTE PROCEDURE KORVALO_QUEUE("
                   "'a@example.com', 'x@example.com', 'good', 'y');\nCOMMIT;\n")
            t1 = time.monotonic()
            run = subprocess.run([worker, "--database", dsn, "--config", conf, "--log", log,
                                  "--once", "--metrics", prom, "--purge-failed-after", "30"],
                                 env=h.env, capture_output=True, text=True, timeout=WAIT)
            t2 = time.monotonic()
            check(run.returncode == 0, f"--once: {run.returncode} {run.stderr}")
            # The purge committed before the claim: at arrival the 10-day row and the new one.
            got = listener.next(10)
            check(got == (1, 2), f"KORVALO_FAILED (posts, failed rows then): {got}")
            check(listener.next(0.5) is None, "a second KORVALO_FAILED")
        finally:
            listener.stop()
        print(f"   listener ready in {t1 - t0:.2f} s, --once {t2 - t1:.2f} s, "
              f"event {time.monotonic() - t2:.2f} s")
        out = h.isql("SELECT 'R=' || SUBJECT || '=' || STATUS FROM KORVALO_OUTBOX;\n"
                     "SELECT 'A=' || COUNT(*) FROM KORVALO_OUTBOX_ATTACHMENT;\n")
        check(sorted(re.findall(r"R=(\w+(?: \d+)?=\w+)", out)) ==
              ["bad=failed", "failed 10=failed", "good=queued"]
              and re.search(r"A=1\b", out), f"rows after the purge: {out}")
        with open(prom) as f:
            samples = parse_exposition(f.read())
        check(metric(samples, "korvalo_outbox_rows", status="failed") == 2
              and metric(samples, "korvalo_outbox_rows", status="queued") == 1
              and metric(samples, "korvalo_outbox_relay_errors_total", relay="[Korvalo]") == 1,
              f"metrics: {samples}")
        out = h.isql("SET LIST ON;\nSELECT LEVEL || ' ' || TEXT AS E FROM KORVALO_EVENT_LOG "
                     "ORDER BY LOGGED_AT, ID;\n")
        events = re.findall(r"^E\s+(.*)$", out, re.M)
        check(events and events[0].startswith("info korvalo-outbox: started (--once)")
              and events[-1] == "info korvalo-outbox: stopped"
              and any(e.startswith("error #ERROR (-2)# - korvalo-outbox: no session with the "
                                   "server") for e in events)
              and any('"no address\\1B[2J" is not an address' in e for e in events)
              and not re.search(r"[\x00-\x1f\x7f]", "".join(events)),
              "event log:\n" + "\n".join(events))
        h.isql("DELETE FROM KORVALO_OUTBOX;\nCOMMIT;\n")
    step("outbox: a failed row posts KORVALO_FAILED after its mark commits; --metrics, the event "
         "log (start, relay failure, the row's error escaped, stop) and --purge-failed-after",
         alerts)
    def relays():
        # [Korvalo] allows 2 recipients a day; [relay spare] is the same catcher under a name.
        conf = os.path.join(h.work, "relays.conf")
        write_file(conf, f"[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port={h.smtp_port}\n"
                         "log_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n"
                         "max_recipients_per_day=2\n\n[relay spare]\nsmtp_host=127.0.0.1\n"
                         f"smtp_port={h.smtp_port}\n\n", "root", 0o600)
        log = os.path.join(h.work, "outbox-relays.log")

        def once(*extra):
            return subprocess.run([worker, "--database", f"127.0.0.1/{h.fb_port}:{h.db}",
                                   "--config", conf, "--log", log, *(extra or ("--once",))],
                                  env=h.env, capture_output=True, text=True, timeout=120)

        def rows():
            out = h.isql("SET LIST ON;\nSELECT SUBJECT, STATUS, ATTEMPTS, "
                         "COALESCE(RELAY_USED, '-') AS RU, COALESCE(LAST_ERROR, '-') AS E, "
                         "DATEDIFF(SECOND FROM CURRENT_TIMESTAMP TO NEXT_ATTEMPT_AT) AS DUE "
                         "FROM KORVALO_OUTBOX ORDER BY ID;\n")
            return {r[0]: r[1:] for r in re.findall(
                r"SUBJECT\s+(.+)\nSTATUS\s+(\w+)\nATTEMPTS\s+(\d+)\nRU\s+(.+)\nE\s+(.+)\n"
                r"DUE\s+(-?\d+)", out)}

        h.isql("DELETE FROM KORVALO_OUTBOX;\nDELETE FROM KORVALO_RELAY_USAGE;\nCOMMIT;\n"
               "SELECT KORVALO_QUEUE_MAIL('db@example.com', 'spare@example.com', 'via spare', "
               "'x', NULL, NULL, NULL, NULL, NULL, NULL, 'spare') FROM RDB$DATABASE;\n"
               "EXECUTE PROCEDURE KORVALO_QUEUE('db@example.com', 'n@example.com', 'nowhere', "
               "'x', NULL, NULL, NULL, NULL, NULL, NULL, 'nowhere');\n"
               + "".join(f"EXECUTE PROCEDURE KORVALO_QUEUE('db@example.com', 'q{i}@example.com',"
                         f" 'quota {i}', 'x');\n" for i in range(3)) + "COMMIT;\n")
        run = once()
        check(run.returncode == 0, f"--once: {run.returncode} {open(log).read()[-2000:]}")
        h.mail.new_messages(3)
        got = rows()
        check(got["via spare"][0] == "sent" and got["via spare"][2] == "spare",
              f"RELAY 'spare' (UDR): {got['via spare']}")
        check(got["nowhere"][0] == "failed" and "\"nowhere\" is not configured" in got["nowhere"][3],
              f"RELAY 'nowhere': {got['nowhere']}")
        quota = sorted(got[f"quota {i}"] for i in range(3))
        check([q[0] for q in quota] == ["queued", "sent", "sent"]
              and all(q[2] == "[Korvalo]" for q in quota if q[0] == "sent"), f"quota: {quota}")
        (waiting,) = [q for q in quota if q[0] == "queued"]
        check(waiting[1] == "0" and 86340 <= int(waiting[4]) <= 86400,
              f"the third waits for the next window, no attempt: {waiting}")
        # A restarted worker with it due at once: the table's count stops it.
        h.isql("UPDATE KORVALO_OUTBOX SET NEXT_ATTEMPT_AT = CURRENT_TIMESTAMP "
               "WHERE STATUS = 'queued';\nCOMMIT;\n")
        run = once()
        check(run.returncode == 0, f"second --once: {run.returncode}")
        h.mail.new_messages(0)
        again = [v for k, v in rows().items() if v[0] == "queued"]
        check(len(again) == 1 and int(again[0][4]) >= 86000, f"after the restart: {again}")
        status = once("--status")
        check("  [Korvalo]: 2 sent, 2 recipients; quota 2 recipients a day; last error none\n"
              in status.stdout and "  spare: 1 sent, 1 recipients; quota none" in status.stdout,
              f"--status: {status.stdout}")
        h.isql("DELETE FROM KORVALO_OUTBOX;\nCOMMIT;\n")
    step("outbox: RELAY of KORVALO_QUEUE_MAIL names a group (RELAY_USED), an unknown one fails "
         "the row; max_recipients_per_day=2 and 3 rows: 2 go, 1 waits a day, also for a "
         "restarted worker; --status per relay", relays)


def record_steps(h, step):
    """Who queued what, who may, and what a monitor sees: a user holding only KORVALO_SENDER
    (on Firebird 4 as a DEFAULT role, not named at connect; on Firebird 3 named at connect),
    the quota, the recipient and sender rules, and a user holding only KORVALO_MONITOR."""
    engine = re.search(r"ENGINE=(\d+)", h.isql(
        "SELECT 'ENGINE=' || RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE;\n"))
    default_role = int(engine.group(1)) >= 4
    sender, monitor = ("KORVALO_SENDER_E2E", "sender-pw"), ("KORVALO_MONITOR_E2E", "monitor-pw")
    grant = "DEFAULT " if default_role else ""

    def as_user(account, role, sql, timeout=WAIT):
        connect = [] if default_role else ["-role", role]
        return subprocess.run([ISQL, "-q", "-ch", "UTF8", *connect,
                               f"127.0.0.1/{h.fb_port}:{h.db}"], input=sql,
                              env=dict(h.env, ISC_USER=account[0], ISC_PASSWORD=account[1]),
                              capture_output=True, text=True, timeout=timeout)

    def queue(subject, recipients="r@example.com", cc="NULL", bcc="NULL",
              from_="'App <app@example.com>'"):
        return (f"EXECUTE PROCEDURE KORVALO_QUEUE({from_}, {sql_text(recipients)}, "
                f"{sql_text(subject)}, 'secret body', {cc}, {bcc});\n")

    def rows(where):
        out = h.isql(f"SELECT 'R=' || COUNT(*) FROM KORVALO_OUTBOX WHERE {where};\n")
        return int(re.search(r"R=(\d+)", out).group(1))

    def errors(run):
        return [line for line in run.stderr.splitlines()
                if line.startswith("-") and not line.startswith(("-At ", "-Effective user"))]

    h.isql(f"CREATE OR ALTER USER {sender[0]} PASSWORD '{sender[1]}';\n"
           f"CREATE OR ALTER USER {monitor[0]} PASSWORD '{monitor[1]}';\nCOMMIT;\n"
           f"GRANT {grant}KORVALO_SENDER TO USER {sender[0]};\n"
           f"GRANT {grant}KORVALO_MONITOR TO USER {monitor[0]};\n"
           "DELETE FROM KORVALO_OUTBOX;\nCOMMIT;\n")

    def record():
        run = as_user(sender, "KORVALO_SENDER", "SELECT 'CR=' || CURRENT_ROLE FROM RDB$DATABASE;\n"
                      + queue("rec q") +
                      "SELECT 'Q=' || KORVALO_QUEUE_MAIL('app@example.com', 'r@example.com', "
                      "'rec f', 'x') FROM RDB$DATABASE;\nCOMMIT;\n"
                      "INSERT INTO KORVALO_OUTBOX (RECIPIENTS, QUEUED_BY) VALUES ('r@x', 'BOSS');\n")
        check(re.search(r"Q=\d+", run.stdout) and "no permission for INSERT access to TABLE "
              "KORVALO_OUTBOX" in run.stderr and run.stderr.count("Statement failed") == 1,
              f"queue as a user holding the role: {run.stdout!r} {run.stderr!r}")
        # A writer of the table itself (the owner here) cannot set them either, on insert or
        # on update.
        h.isql("INSERT INTO KORVALO_OUTBOX (RECIPIENTS, SUBJECT, QUEUED_BY, QUEUED_ROLE, "
               "CLIENT_ADDRESS, CLIENT_PROCESS) VALUES ('r@example.com', 'rec owner', 'BOSS', "
               "'BOSS', '10.9.9.9', 'forged');\nCOMMIT;\n"
               "UPDATE KORVALO_OUTBOX SET QUEUED_BY = 'BOSS', QUEUED_ROLE = 'BOSS', "
               "CLIENT_ADDRESS = '10.9.9.9', CLIENT_PROCESS = 'forged';\nCOMMIT;\n")
        out = h.isql("SELECT 'REC=' || SUBJECT || '|' || QUEUED_BY || '|' || "
                     "COALESCE(QUEUED_ROLE, '-') || '|' || CLIENT_ADDRESS || '|' || "
                     "CLIENT_PROCESS FROM KORVALO_OUTBOX ORDER BY ID;\n")
        got = re.findall(r"REC=([^|\n]*)\|([^|\n]*)\|([^|\n]*)\|([^|\n]*)\|(\S*)", out)
        # The address as the server saw the connection, with its port.
        check([g[:3] for g in got] == [("rec q", sender[0], "KORVALO_SENDER"),
                                       ("rec f", sender[0], "KORVALO_SENDER"),
                                       ("rec owner", "SYSDBA", got[2][2] if got[2:] else "?")]
              and all(re.fullmatch(r"127\.0\.0\.1/\d+", g[3]) for g in got)
              and all(g[4].endswith("isql-fb") or g[4].endswith("isql") for g in got)
              and got[2][2] != "BOSS",
              f"the record: {got!r}")
        # The routines that send at once, past the outbox and its limits: what the role's user
        # may call of them (no recipient, so nothing is sent).
        direct = as_user(sender, "KORVALO_SENDER",
                         "SELECT 'UDR=' || KORVALO_SEND_MAIL('a@example.com', NULL, 's', 'b') "
                         "FROM RDB$DATABASE;\nSELECT 'UDF=' || SendMail('a@example.com', '', 's', "
                         "'b') FROM RDB$DATABASE;\n")
        if h.log is not None:
            h.log.new()
        for name in ("UDR", "UDF"):
            seen = re.search(rf"{name}=(-?\d+)", direct.stdout)
            print(f"   {name} send by the role's user: "
                  + (f"returns {seen.group(1)}" if seen else "refused"))
        check("no permission for EXECUTE access to FUNCTION KORVALO_SEND_MAIL" in direct.stderr
              and "no permission for EXECUTE access to FUNCTION SENDMAIL" in direct.stderr,
              f"the direct senders for the role's user: {direct.stdout!r} {direct.stderr!r}")
        current_role = re.search(r"CR=(\S+)", run.stdout).group(1)
        print(f"   record: {got[0]} (CURRENT_ROLE {current_role}); "
              f"the owner's row as {got[2][1]}, role {got[2][2]}")
    step("outbox: the record holds the user of the role (connected "
         + ("without naming its DEFAULT role" if default_role else "with the role")
         + "), its address and process, through KORVALO_QUEUE and KORVALO_QUEUE_MAIL; no "
         "insert or update can set it", record)

    def quota():
        h.isql(f"INSERT INTO KORVALO_QUOTA (USER_NAME, MAX_PER_HOUR) VALUES ('{sender[0]}', 10);\n"
               "INSERT INTO KORVALO_QUOTA (USER_NAME, MAX_PER_HOUR) VALUES ('*', 1000);\n"
               "COMMIT;\n")
        # Two queued above: eight more is ten; the eleventh, either way, is refused.
        run = as_user(sender, "KORVALO_SENDER", "".join(queue(f"quota {i}") for i in range(8))
                      + "COMMIT;\n" + queue("quota 11")
                      + "SELECT KORVALO_QUEUE_MAIL('app@example.com', 'r@example.com', "
                        "'quota 11f', 'x') FROM RDB$DATABASE;\nCOMMIT;\n")
        check(run.stderr.count("Statement failed") == 2
              and run.stderr.count("-KORVALO_QUOTA_EXCEEDED") == 2
              and run.stderr.count(f"-Mail quota reached: {sender[0]} has queued 10 mails in "
                                   "the last hour, MAX_PER_HOUR is 10") == 2,
              f"the 11th mail: {run.stdout!r} {run.stderr!r}")
        check(rows(f"QUEUED_BY = '{sender[0]}'") == 10 and rows("SUBJECT LIKE 'quota 11%'") == 0,
              "rows after the refused 11th mail")
        # Three attachments at once, each in its own snapshot, each trying two mails with a
        # limit of 11: each sees the ten committed rows and its own, takes one and is refused
        # the second; together they pass the limit by two, fewer than their number.
        h.isql(f"UPDATE KORVALO_QUOTA SET MAX_PER_HOUR = 11 WHERE USER_NAME = '{sender[0]}';\n"
               "COMMIT;\n")
        go = os.path.join(h.work, "quota-go")
        barrier = os.path.join(h.work, "quota-barrier.sh")
        with open(barrier, "w") as f:  # isql's SHELL ends at the first ";"
            f.write(f'touch "$1"; i=0; while [ ! -e {go} ] && [ $i -lt 200 ]; do '
                    'sleep 0.05; i=$((i+1)); done\n')
        procs = []
        for k in range(3):
            ready = os.path.join(h.work, f"quota-ready-{k}")
            sql = ("SET TRANSACTION SNAPSHOT;\n" + queue(f"conc {k}a") + queue(f"conc {k}b")
                   + f"SHELL sh {barrier} {ready};\nCOMMIT;\n")
            script = os.path.join(h.work, f"quota-{k}.sql")
            with open(script, "w") as f:
                f.write(sql)
            connect = [] if default_role else ["-role", "KORVALO_SENDER"]
            proc = subprocess.Popen([ISQL, "-q", "-ch", "UTF8", *connect, "-i", script,
                                     f"127.0.0.1/{h.fb_port}:{h.db}"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True,
                                    env=dict(h.env, ISC_USER=sender[0], ISC_PASSWORD=sender[1]))
            h.record(proc)
            procs.append((proc, ready))
        try:
            wait_for(lambda: all(os.path.exists(r) for _, r in procs),
                     "three transactions queued at once")
            check(rows("SUBJECT STARTING 'conc '") == 0, "rows of open transactions seen")
        finally:
            open(go, "w").close()
            outs = [p.communicate(timeout=WAIT) for p, _ in procs]
        for (out, err), k in zip(outs, range(3)):
            check(err.count("-KORVALO_QUOTA_EXCEEDED") == 1 and f"conc {k}b" not in out,
                  f"transaction {k}: {out!r} {err!r}")
        check(rows("SUBJECT STARTING 'conc '") == 3
              and rows("SUBJECT STARTING 'conc ' AND SUBJECT LIKE '%a'") == 3,
              "one mail of each concurrent transaction")
        check(rows(f"QUEUED_BY = '{sender[0]}'") == 13, "rows after the concurrent transactions")
        run = as_user(sender, "KORVALO_SENDER", queue("after") + "COMMIT;\n")
        check("-KORVALO_QUOTA_EXCEEDED" in run.stderr and rows("SUBJECT = 'after'") == 0,
              f"after the concurrent transactions: {run.stderr!r}")
        h.isql("DELETE FROM KORVALO_QUOTA;\nCOMMIT;\n")
    step("outbox: MAX_PER_HOUR 10 refuses the 11th mail (KORVALO_QUEUE and "
         "KORVALO_QUEUE_MAIL) with KORVALO_QUOTA_EXCEEDED and no row; three concurrent "
         "snapshots at a limit of 11 take one each", quota)

    def recipients():
        h.isql("INSERT INTO KORVALO_RECIPIENT_RULE (PATTERN, ALLOW) VALUES ('Example.com', TRUE);\n"
               "INSERT INTO KORVALO_RECIPIENT_RULE (PATTERN, ALLOW) VALUES ('*.example.org', TRUE);\n"
               "INSERT INTO KORVALO_RECIPIENT_RULE (PATTERN, ALLOW) VALUES ('bad.example.org', FALSE);\n"
               # International domains by their A-labels, which match either form.
               "INSERT INTO KORVALO_RECIPIENT_RULE (PATTERN, ALLOW) "
               "VALUES ('xn--bcher-kva.example', TRUE);\n"
               "INSERT INTO KORVALO_RECIPIENT_RULE (PATTERN, ALLOW) "
               "VALUES ('xn--caf-dma.example.org', FALSE);\n"
               "COMMIT;\n")
        cases = [  # subject, recipients, cc, bcc, the refused address or None
            ("rr ok", "A <a@EXAMPLE.com>, b@mail.example.org", "'c@example.com'", "NULL", None),
            ("rr out", "a@example.com, x@other.test", "NULL", "NULL", "x@other.test"),
            ("rr apex", "y@example.org", "NULL", "NULL", "y@example.org"),
            ("rr cc", "a@example.com", "'Bad <c@bad.example.org>'", "NULL", "c@bad.example.org"),
            ("rr bcc", "a@example.com", "NULL", "'h@deep.sub.example.org, h@else.test'",
             "h@else.test"),
            ("rr quoted", "\"a@example.com\"@evil.test", "NULL", "NULL",
             "\"a@example.com\"@evil.test"),
            ("rr group", "Team: a@example.com, z@other.test;", "NULL", "NULL", "z@other.test"),
            ("rr idn ok", "b@b\u00fccher.example, c@xn--bcher-kva.example", "NULL", "NULL", None),
            ("rr idn", "a@caf\u00e9.example.org", "NULL", "NULL", "a@caf\u00e9.example.org"),
        ]
        sql = "".join(queue(s, r, c, b) + "COMMIT;\n" for s, r, c, b, _ in cases)
        sql += ("SELECT KORVALO_QUEUE_MAIL('app@example.com', 'u@other.test', 'rr udr', 'x') "
                "FROM RDB$DATABASE;\nCOMMIT;\n" + queue("rr bad", "a@example.com, ops"))
        run = as_user(sender, "KORVALO_SENDER", sql)
        refused = [e for e in errors(run) if e.startswith("-Recipient not allowed")]
        want = [f"-Recipient not allowed by KORVALO_RECIPIENT_RULE: {a}"
                for *_, a in cases if a] + [
                "-Recipient not allowed by KORVALO_RECIPIENT_RULE: u@other.test"]
        check(refused == want and run.stderr.count("-KORVALO_RECIPIENT_REFUSED") == len(want),
              f"recipient rules: {refused!r}\n{run.stderr}")
        # What the parser cannot read fails the call with its reason.
        check('KORVALO_ADDRESSES: Address "ops" is not an address' in run.stderr,
              f"an element that is no address: {run.stderr}")
        check(rows("SUBJECT STARTING 'rr '") == 2 and rows("SUBJECT IN ('rr ok', 'rr idn ok')") == 2,
              "rows after the refused recipients")
        h.isql("DELETE FROM KORVALO_RECIPIENT_RULE;\nCOMMIT;\n")
    step("outbox: KORVALO_RECIPIENT_RULE (example.com, *.example.org, refused bad.example.org) "
         "refuses To, Cc and Bcc outside them with KORVALO_RECIPIENT_REFUSED and no row",
         recipients)

    def senders():
        h.isql("INSERT INTO KORVALO_SENDER_RULE (GRANTEE, PATTERN, ALLOW) "
               "VALUES ('KORVALO_SENDER', '*@example.com', TRUE);\n"
               "INSERT INTO KORVALO_SENDER_RULE (GRANTEE, PATTERN, ALLOW) "
               "VALUES ('*', 'Director@Example.com', FALSE);\n"
               "INSERT INTO KORVALO_SENDER_RULE (GRANTEE, PATTERN, ALLOW) "
               "VALUES ('KORVALO_SENDER', '*@xn--bcher-kva.example', TRUE);\nCOMMIT;\n")
        cases = [("sr ok", "'Shop <shop@example.com>'", None),
                 ("sr idn", "'Shop <shop@b\u00fccher.example>'", None),
                 ("sr boss", "'The Director <director@example.com>'", "director@example.com"),
                 ("sr other", "'shop@other.test'", "shop@other.test")]
        run = as_user(sender, "KORVALO_SENDER",
                      "".join(queue(s, from_=f) + "COMMIT;\n" for s, f, _ in cases))
        refused = [e for e in errors(run) if e.startswith("-Sender address not allowed")]
        check(refused == [f"-Sender address not allowed for {sender[0]}: {a}"
                          for *_, a in cases if a]
              and run.stderr.count("-KORVALO_SENDER_REFUSED") == 2,
              f"sender rules: {refused!r}\n{run.stderr}")
        check(rows("SUBJECT STARTING 'sr '") == 2 and rows("SUBJECT IN ('sr ok', 'sr idn')") == 2,
              "rows after the refused senders")
        # A rule of the user's own adds to its role's.
        h.isql(f"INSERT INTO KORVALO_SENDER_RULE (GRANTEE, PATTERN, ALLOW) "
               f"VALUES ('{sender[0]}', 'shop@other.test', TRUE);\nCOMMIT;\n")
        run = as_user(sender, "KORVALO_SENDER", queue("sr user", from_="'shop@other.test'")
                      + queue("sr user2", from_="'shop2@other.test'") + "COMMIT;\n")
        check(run.stderr.count("-KORVALO_SENDER_REFUSED") == 1 and "shop2@other.test" in run.stderr
              and rows("SUBJECT STARTING 'sr user'") == 1, f"the user's rule: {run.stderr!r}")
        # The role's rule is not the owner's: it may use another domain, not the refused one.
        h.isql(queue("sr owner", from_="'shop@other.test'") + "COMMIT;\n")
        run = h.isql_run(queue("sr owner boss", from_="'director@example.com'"))
        check("-KORVALO_SENDER_REFUSED" in run.stderr and rows("SUBJECT = 'sr owner'") == 1,
              f"the owner's senders: {run.stderr!r}")
        h.isql("DELETE FROM KORVALO_SENDER_RULE;\nCOMMIT;\n")
    step("outbox: KORVALO_SENDER_RULE for the role (*@example.com) and everyone (a refused "
         "address) refuses other senders with KORVALO_SENDER_REFUSED", senders)

    def monitor_views():
        h.isql("SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE C INTEGER; BEGIN\n"
               "  EXECUTE PROCEDURE KORVALO_CANCEL((SELECT MIN(ID) FROM KORVALO_OUTBOX)) "
               "RETURNING_VALUES :C;\nEND^\nSET TERM ; ^\n"
               "UPDATE KORVALO_OUTBOX SET STATUS = 'sent', SENT_AT = CURRENT_TIMESTAMP "
               "WHERE ID = (SELECT MAX(ID) FROM KORVALO_OUTBOX);\nCOMMIT;\n")
        total = rows("1 = 1")
        run = as_user(monitor, "KORVALO_MONITOR",
                      "SELECT 'V=' || (SELECT COUNT(*) FROM KORVALO_ALL_ITEMS) || '|' || "
                      "(SELECT COUNT(*) FROM KORVALO_SENT_ITEMS) || '|' || "
                      "(SELECT COUNT(*) FROM KORVALO_UNSENT_ITEMS "
                      " WHERE WAITING_SECONDS >= 0 AND QUEUED_BY IS NOT NULL) || '|' || "
                      "(SELECT COUNT(*) FROM KORVALO_FAILED_ITEMS) || '|' || "
                      "(SELECT MIN(LAST_ERROR) FROM KORVALO_FAILED_ITEMS) FROM RDB$DATABASE;\n"
                      "SELECT BODY FROM KORVALO_OUTBOX;\n"
                      "SELECT BODY FROM KORVALO_ALL_ITEMS;\n"
                      "SELECT BODY_HTML FROM KORVALO_UNSENT_ITEMS;\n"
                      "SELECT CONTENT FROM KORVALO_OUTBOX_ATTACHMENT;\n"
                      "EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'r@example.com', 'm', 'x');\n")
        got = re.search(r"V=(\d+)\|(\d+)\|(\d+)\|(\d+)\|(\w+)", run.stdout)
        check(got and got.groups() == (str(total), "1", str(total - 2), "1", "cancelled"),
              f"the monitor's views: {run.stdout!r} {run.stderr!r}")
        err = run.stderr
        check("secret body" not in run.stdout
              and "no permission for SELECT access to TABLE KORVALO_OUTBOX" in err
              and err.count("Column unknown") == 2
              and {"-BODY", "-BODY_HTML"} <= set(err.splitlines())
              and "no permission for SELECT access to TABLE KORVALO_OUTBOX_ATTACHMENT" in err
              and "no permission for EXECUTE access to PROCEDURE KORVALO_QUEUE" in err,
              f"what the monitor cannot do: {err!r}")
    step("outbox: a user holding only KORVALO_MONITOR reads the four views (sent, unsent with "
         "WAITING_SECONDS, failed with LAST_ERROR) and neither BODY nor the files", monitor_views)

    h.isql("DELETE FROM KORVALO_OUTBOX;\nDELETE FROM KORVALO_QUOTA;\n"
           "DELETE FROM KORVALO_RECIPIENT_RULE;\nDELETE FROM KORVALO_SENDER_RULE;\nCOMMIT;\n"
           f"DROP USER {sender[0]};\nDROP USER {monitor[0]};\nCOMMIT;\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--firebird", default="3.0", help="the installed Firebird's version")
    args = parser.parse_args()
    use_firebird(args.firebird)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    h = Harness(os.path.abspath(args.build), args.work, args.source)
    check(os.path.isfile(h.library), f"{h.library} not built")
    started = time.monotonic()
    passed = 0

    def step(name, fn):
        nonlocal passed
        t0 = time.monotonic()
        fn()
        passed += 1
        print(f"ok {passed} - {name} ({time.monotonic() - t0:.2f} s)", flush=True)

    try:
        def setup():
            h.prepare_root()
            # The setup script installs and configures Debian 12's Firebird 3.
            if FB_VERSION == "3.0":
                for line in h.setup_script():
                    print(f"   {line}")
            write_file(KORVALO_CONF, korvalo_conf(h.smtp_port), "firebird", 0o600)
            write_file(KORVALO_LOG, "", "firebird", 0o640)
            h.start_catcher()
            h.start_server()
            h.create_database()
            h.log = Log(KORVALO_LOG)
        step("private Firebird %s server on port %d, aiosmtpd on port %d, database created"
             % (FB_VERSION, h.fb_port, h.smtp_port), setup)

        def select_delivers():
            out = h.isql(select_call("Alice Admin <alice@example.com>",
                                     "bob@example.com, Carol <carol@example.com>",
                                     "Nightly report", BODY_IN))
            check(h.results(out) == [1], f"SELECT returned {out!r}")
            (msg,) = h.mail.new_messages(1)
            check_message(msg, header_from='"Alice Admin" <alice@example.com>',
                          subject="Nightly report",
                          to='bob@example.com, "Carol" <carol@example.com>',
                          mail_from="alice@example.com",
                          rcpt_to="bob@example.com, carol@example.com", body_lines=BODY_LINES)
            log = h.log.new()
            expected = (f"{STAMP}          OK -  To: "
                        f"bob@example\\.com, Carol <carol@example\\.com>\n"
                        f"{STAMP}              From: Alice Admin <alice@example\\.com> "
                        f"Subject: Nightly report\n"
                        f"{STAMP}              SMTP: 127\\.0\\.0\\.1: {h.smtp_port}\n")
            check(re.fullmatch(expected, log), f"log lines {log!r}")
        step("SELECT SendMail(...) returns 1; header block, body substitutions and log lines",
             select_delivers)

        def procedure_delivers():
            out = h.isql("SELECT 'RESULT=' || RESULT FROM NOTIFY_ADMINS('Disk almost full', "
                         r"'Volume /data\nis at 97%');" "\n"
                         "EXECUTE PROCEDURE NOTIFY_ADMINS('Second call', 'x');\n")
            check(h.results(out) == [1], f"procedure returned {out!r}")
            check(re.search(r"^\s+1\s*$", out, re.M), f"EXECUTE PROCEDURE output {out!r}")
            first, second = sorted(h.mail.new_messages(2), key=lambda m: m["Subject"])
            check_message(first, header_from='"Korvalo Procedure" <proc@example.com>',
                          subject="Disk almost full", to="admins@example.com",
                          mail_from="proc@example.com", rcpt_to="admins@example.com",
                          body_lines=["Volume /data", "is at 97%"])
            check(second["Subject"] == "Second call", "EXECUTE PROCEDURE message")
            h.log.new()
        step("stored procedure (SELECT and EXECUTE PROCEDURE) delivers", procedure_delivers)

        def trigger_delivers():
            h.isql("INSERT INTO NOTIFICATIONS (SENDER, RECIPIENTS, SUBJECT, BODY) VALUES "
                   "('Orders <orders@example.com>', 'dave@example.com', 'Order 4711 shipped', "
                   r"'Dear Dave,<br>your order has left.\n\nGrüße');" "\nCOMMIT;\n")
            out = h.isql("SELECT 'RESULT=' || RESULT FROM NOTIFICATIONS "
                         "WHERE SUBJECT = 'Order 4711 shipped';\n")
            check(h.results(out) == [1], f"NOTIFICATIONS.RESULT {out!r}")
            (msg,) = h.mail.new_messages(1)
            check_message(msg, header_from='"Orders" <orders@example.com>',
                          subject="Order 4711 shipped", to="dave@example.com",
                          mail_from="orders@example.com", rcpt_to="dave@example.com",
                          body_lines=["Dear Dave,", "your order has left.", "", "Grüße"],
                          charset="utf-8")
            h.log.new()
        step("AFTER INSERT trigger on NOTIFICATIONS delivers and records 1; "
             "UTF-8 body bytes arrive labelled UTF-8",
             trigger_delivers)

        def nulls():
            out = h.isql(select_call(None, "erin@example.com", None, None))
            check(h.results(out) == [1], f"NULL sender/subject/body returned {out!r}")
            (msg,) = h.mail.new_messages(1)
            check_message(msg, header_from=None, subject=None, to="erin@example.com",
                          mail_from="<>", rcpt_to="erin@example.com", body_lines=[])
            h.log.new()
            out = h.isql(select_call(None, None, None, None))
            check(h.results(out) == [-2], f"all NULL returned {out!r}")
            log = h.log.new()
            check(re.fullmatch(f"{NOT_SENT}{STAMP}#ERROR \\(-2\\)# - [^\n]*RCPT[^\n]*\n\n", log),
                  f"log after the refused DATA: {log!r}")
            time.sleep(0.2)
            check(not (h.mail.keys() - h.mail.seen), "all-NULL call delivered a message")
        step("SQL NULL arguments: empty texts; without recipients -2 and one #ERROR entry", nulls)

        def refused():
            write_file(KORVALO_CONF, korvalo_conf(h.dead_port), "firebird", 0o600)
            out = h.isql(select_call("a@example.com", "b@example.com", "refused", "x"))
            check(h.results(out) == [-2], f"refused connection returned {out!r}")
            log = h.log.new()
            check(re.fullmatch(f"{NOT_SENT}{STAMP}#ERROR \\(-2\\)# - Socket Error # 111\r\n"
                               "  Connection refused\\.\n", log), f"log entry {log!r}")
            check(h.server.poll() is None, "the server died")
            write_file(KORVALO_CONF, korvalo_conf(h.smtp_port), "firebird", 0o600)
            out = h.isql(select_call("a@example.com", "b@example.com", "after refusal", "x"))
            check(h.results(out) == [1], f"call after the refusal returned {out!r}")
            h.mail.new_messages(1)
            h.log.new()
        step("refused connection: -2, exact log entry, server keeps serving", refused)

        def unreadable():
            write_file(KORVALO_CONF, korvalo_conf(h.smtp_port), "root", 0o600)
            out = h.isql(select_call("a@example.com", "b@example.com", "unreadable", "x"))
            check(h.results(out) == [-1], f"unreadable configuration returned {out!r}")
            log = h.log.new()
            check(re.fullmatch(f'{STAMP}#ERROR \\(-1\\)# - Cannot open file "/etc/Korvalo\\.conf"'
                               '\\. Permission denied\n', log), f"log entry {log!r}")
            time.sleep(0.2)
            check(not (h.mail.keys() - h.mail.seen), "a message was sent")
            write_file(KORVALO_CONF, korvalo_conf(h.smtp_port), "firebird", 0o600)
        step("configuration file the server cannot read: -1 and its log entry", unreadable)

        def check_tool():
            # korvalo-check as root on the real files, checking as the server's account, against
            # the scenario's own relay: what the server's -1 above showed, it reports first.
            tool = os.path.join(h.build, "korvalo-check")
            sent_before = h.mail.keys()
            for owner, code, line in (
                    ("root", 1, "FAIL  /etc/Korvalo.conf (configuration): firebird cannot read it: "
                                "Permission denied"),
                    ("firebird", 0, "ok    /etc/Korvalo.conf (configuration): read, write")):
                write_file(KORVALO_CONF, korvalo_conf(h.smtp_port), owner, 0o600)
                run = subprocess.run([tool, "--user", "firebird"], capture_output=True, text=True,
                                     timeout=WAIT, cwd="/")
                out = run.stdout + run.stderr
                check(run.returncode == code, f"korvalo-check exit {run.returncode}:\n{out}")
                for want in (line, "ok    /var/log/Korvalo.log (activity log): write",
                             f"Relay 127.0.0.1:{h.smtp_port}, ", "QUIT sent; no mail was sent"):
                    check(want in out, f"{want!r} not in:\n{out}")
            time.sleep(0.2)
            check(h.mail.keys() == sent_before, "korvalo-check delivered a message")
            check(h.log.new() == "", "korvalo-check wrote to the activity log")
        step("korvalo-check as root sees the files as firebird does; the relay answers, no mail",
             check_tool)

        udr_steps(h, step)

        def load():
            fds_before = h.server_fds()
            per_connection = 25
            scripts = ["".join(select_call("Load <load@example.com>", f"c{c}@example.com",
                                           f"load {c}-{i}", f"call {i} of connection {c}")
                               for i in range(per_connection)) for c in range(8)]
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                outputs = list(pool.map(lambda s: h.isql(s, timeout=120), scripts))
            elapsed = time.monotonic() - t0
            results = [r for out in outputs for r in h.results(out)]
            check(results == [1] * 200, f"results: {sorted(set(results))}, {len(results)} calls")
            msgs = h.mail.new_messages(200)
            subjects = sorted(m["Subject"] for m in msgs)
            check(subjects == sorted(f"load {c}-{i}" for c in range(8)
                                     for i in range(per_connection)), "subjects differ")
            for m in msgs:
                c, i = m["Subject"][5:].split("-")
                check(m["X-RcptTo"] == f"c{c}@example.com"
                      and m.get_payload().splitlines() == [f"call {i} of connection {c}"],
                      f"message {m['Subject']} mixed up")
            log = h.log.new()
            line = (f"{STAMP}(?:          OK -  To: c\\d@example\\.com|"
                    f"              From: Load <load@example\\.com> Subject: load \\d-\\d+|"
                    f"              SMTP: 127\\.0\\.0\\.1: {h.smtp_port})\n")
            check(re.fullmatch(f"(?:{line}){{600}}", log),
                  "log lines of the concurrent calls are not 600 whole lines")
            # The library opens every socket and file close-on-exec, so its descriptors must all
            # be gone again. The server itself keeps or drops one socket of its own (without
            # close-on-exec) from one connection to the next: the total may differ by that one.
            def leaked(before, after):
                own = [fd for fd, (_, cloexec) in after.items() if cloexec]
                new = [fd for fd in own if before.get(fd) != after[fd]]
                return new, len(after) - len(before)
            deadline = time.monotonic() + 10
            fds_after = h.server_fds()
            while time.monotonic() < deadline:
                new, growth = leaked(fds_before, fds_after)
                if not new and growth <= 1:
                    break
                time.sleep(0.2)
                fds_after = h.server_fds()
            new, growth = leaked(fds_before, fds_after)
            # Firebird 4 now and then keeps one close-on-exec socket of its own after a burst of
            # attachments (seen in about one run in five): one that is in no connection table
            # (never connected, or reset) and that a second burst of 200 calls does not make
            # two. A socket of the library is a connection to the relay and is listed.
            def unlisted(fd):
                return h.describe(fds_after[fd][0]).startswith("socket:[")
            if len(new) == 1 and growth <= 1 and unlisted(new[0]):
                print(f"   one unlisted socket of the server after the burst: "
                      f"{h.describe(fds_after[new[0]][0])}; a second burst must add none")
                with concurrent.futures.ThreadPoolExecutor(8) as pool:
                    again = list(pool.map(lambda s: h.isql(s, timeout=120), scripts))
                check([r for out in again for r in h.results(out)] == [1] * 200,
                      "the second burst of calls did not all deliver")
                h.mail.new_messages(200)
                h.log.new()
                fds_second = h.server_fds()
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    if not leaked(fds_after, fds_second)[0]:
                        break
                    time.sleep(0.2)
                    fds_second = h.server_fds()
                more, _ = leaked(fds_after, fds_second)
                check(not more, f"a second burst left more sockets open: "
                      f"{[h.describe(fds_second[fd][0]) for fd in more]}")
                new, growth = [], 0
            check(not new and growth <= 1,
                  f"server descriptors: {len(fds_before)} before, {len(fds_after)} after; "
                  f"new close-on-exec ones: {[h.describe(fds_after[fd][0]) for fd in new]}")
            print(f"   200 calls in {elapsed:.2f} s; server descriptors {len(fds_before)} before, "
                  f"{len(fds_after)} after, none of the library's left open")
        step("200 calls from 8 concurrent connections deliver; no descriptor left open", load)
        # After the descriptor check, whose snapshot the connections of other character sets
        # would disturb while the server closes them.
        connection_charset_steps(h, step)
        # After the descriptor check: the workers' event connections to the server change its
        # descriptors; before the embedded step, which stops the server.
        outbox_steps(h, step)

        def embedded():
            check(h.server.poll() is None, "the server died during the test")
            if h.stop_server():
                check(h.server.returncode == 0, f"server exit status {h.server.returncode}")
            else:
                print("   note: the server did not stop within 15 s of SIGTERM and was killed")
            out = h.isql_embedded(h.db, select_call("Embedded <emb@example.com>",
                                                    "frank@example.com", "embedded", r"a\nb"))
            check(h.results(out) == [1], f"embedded call returned {out!r}")
            (msg,) = h.mail.new_messages(1)
            check_message(msg, header_from='"Embedded" <emb@example.com>', subject="embedded",
                          to="frank@example.com", mail_from="emb@example.com",
                          rcpt_to="frank@example.com", body_lines=["a", "b"])
            h.log.new()
        step("embedded mode (isql-fb as user firebird opening the file) delivers", embedded)
    except (Failure, Exception, Terminated) as e:
        kind = "" if isinstance(e, Failure) else f"{type(e).__name__}: "
        print(f"not ok {passed + 1} - {kind}{e}", flush=True)
        for name in ("server.out", "aiosmtpd.out", "root/firebird.log"):
            path = os.path.join(h.work, name)
            if os.path.exists(path) and os.path.getsize(path):
                print(f"--- {name}:\n" + open(path, errors="replace").read()[-3000:])
        return 1
    finally:
        h.stop_all()
    print(f"firebird e2e: {passed} checks passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
