"""End-to-end test of the outbox: sql/outbox.sql in a database of a private Firebird 3 server
(tests/outbox/fbprivate.py), korvalo-outbox of the given build, and SMTP servers on free
loopback ports (tests/outbox/smtp_peer.py on aiosmtpd). The worker reads its own settings file
and writes its own log in the work directory; the machine's /etc/Korvalo.conf, log and Firebird
are not used. Every process is recorded in WORK/pids and stopped on every path.
"""
import argparse
import binascii
import email
import email.policy
import glob
import hashlib
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fbprivate import PrivateFirebird, Failure, check, free_ports, record, wait_for  # noqa: E402
from e2e_common import WAIT, PATTERN_DECLARATIONS, pattern_blob_psql, pattern_bytes  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from outbox_observe import EventListener, MetricsReader, metric  # noqa: E402

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
# The layout this build's worker needs (kOutboxSchemaVersion).
with open(os.path.join(HERE, "..", "..", "src", "outbox", "OutboxStore.h")) as _f:
    LAYOUT = int(re.search(r"kOutboxSchemaVersion = (\d+);", _f.read()).group(1))
# What a transaction sees of failed rows the moment KORVALO_FAILED arrives.
FAILED_COUNT = "SELECT CAST(COUNT(*) AS BIGINT) FROM KORVALO_OUTBOX WHERE STATUS = 'failed'"


class Peer:
    """One SMTP server process storing messages in its own directory."""

    def __init__(self, work, name, port):
        self.work, self.port = work, port
        self.dir = os.path.join(work, "mail-" + name)
        self.proc = None
        self.size_limit = None  # the SIZE the server names in EHLO (RFC 1870); None: its own
        self.delay = 0  # seconds after the dot before each final reply

    def start(self):
        extra = [] if self.size_limit is None else [str(self.size_limit)]
        extra += ["--delay", str(self.delay)] if self.delay else []
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "smtp_peer.py"), str(self.port),
                                      self.dir] + extra, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(self.work, "peer.err"), "ab"))
        record(self.work, self.proc)
        check(self.proc.stdout.readline().strip() == b"ready", "SMTP peer did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)

    def files(self):
        # In the order they arrived: a restarted peer has another pid, so the names alone
        # need not sort in that order.
        return sorted(glob.glob(os.path.join(self.dir, "*.eml")),
                      key=lambda p: (os.stat(p).st_mtime_ns, p))

    def messages(self):
        out = []
        for path in self.files():
            with open(path, "rb") as f:
                out.append(email.message_from_bytes(f.read(), policy=email.policy.compat32))
        return out


def sql_text(value):
    return "NULL" if value is None else "'" + value.replace("'", "''") + "'"


def queue_sql(sender, recipients, subject, body):
    return (f"EXECUTE PROCEDURE KORVALO_QUEUE({sql_text(sender)}, {sql_text(recipients)}, "
            f"{sql_text(subject)}, {sql_text(body)});\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    work = args.work
    worker_bin = os.path.join(args.build, "korvalo-outbox")
    check(os.access(worker_bin, os.X_OK), f"{worker_bin} not built")
    fb = PrivateFirebird(work)
    smtp_port, spare_port = free_ports(2)
    peer = Peer(work, "main", smtp_port)
    conf = os.path.join(work, "Korvalo.conf")
    log = os.path.join(work, "Korvalo.log")
    workers = []
    passed = 0

    def write_conf(port, path=conf):
        with open(path, "w") as f:
            f.write(f"[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port={port}\nlog_level=4\n"
                    "smtp_username=\nsmtp_password=\nbcc=\n\n")

    def start_worker(*extra, name="worker", log_file=None, conf_file=conf):
        proc = subprocess.Popen(
            [worker_bin, "--database", fb.dsn, "--config", conf_file, "--log", log_file or log,
             "--retry-initial", "1", "--retry-max", "2", *extra],
            env=fb.env, stdout=open(os.path.join(work, name + ".out"), "ab"),
            stderr=subprocess.STDOUT)
        record(work, proc)
        workers.append(proc)
        return proc

    def stop_worker(proc):
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(timeout=60)
        check(rc == 0, f"worker exit status {rc} after SIGTERM")

    def rows(where="1=1"):
        out = fb.isql("SET LIST ON;\nSELECT ID, STATUS, ATTEMPTS, MESSAGE_ID, "
                      "COALESCE(LAST_ERROR, '') AS LAST_ERROR, "
                      "COALESCE(CAST(REFUSED AS VARCHAR(8000)), '') AS REFUSED, "
                      "COALESCE(SERVER_REPLY, '') AS SERVER_REPLY "
                      f"FROM KORVALO_OUTBOX WHERE {where} ORDER BY ID;\n")
        result = []
        for block in out.strip().split("\n\n"):
            fields = {}
            for line in block.splitlines():
                m = re.match(r"(\w+)\s+(.*)$", line)
                if m:
                    fields[m.group(1)] = m.group(2).strip()
                elif line.strip() == "" or not fields:
                    continue
            if fields:
                result.append(fields)
        return result

    def counts():
        out = fb.isql("SET LIST ON;\nSELECT STATUS, COUNT(*) AS N FROM KORVALO_OUTBOX "
                      "GROUP BY STATUS;\n")
        found = dict(re.findall(r"STATUS\s+(\w+)\s+N\s+(\d+)", out))
        return {k: int(v) for k, v in found.items()}

    def event_log(where="1=1"):
        """The rows of KORVALO_EVENT_LOG as (LEVEL, SOURCE, TEXT), oldest first."""
        out = fb.isql("SET LIST ON;\nSELECT 'E' AS K, ID, LEVEL, SOURCE, TEXT FROM KORVALO_EVENT_LOG"
                      f" WHERE {where} ORDER BY LOGGED_AT, ID;\n")
        # A CHAR column of a UTF8 attachment comes padded.
        return [(m.group(1), m.group(2), m.group(3)) for m in re.finditer(
            r"^K\s+E *\nID\s+\d+\nLEVEL\s+(\S+)\nSOURCE\s+(.*)\nTEXT\s+(.*)$", out, re.M)]

    def step(name, fn):
        nonlocal passed
        t0 = time.monotonic()
        fn()
        passed += 1
        print(f"ok {passed} - {name} ({time.monotonic() - t0:.2f} s)", flush=True)

    try:
        def setup():
            fb.prepare()
            fb.start()
            fb.create_database()
            first = fb.isql_file(os.path.join(args.source, "sql", "outbox.sql"))
            check(first.returncode == 0 and not first.stderr.strip(),
                  f"outbox.sql: {first.stderr}")
            before = subprocess.run(["isql-fb", "-x", fb.dsn], env=fb.env, capture_output=True,
                                    text=True).stdout
            again = fb.isql_file(os.path.join(args.source, "sql", "outbox.sql"))
            check(again.returncode == 0 and not again.stderr.strip(),
                  f"second outbox.sql: {again.stderr}")
            after = subprocess.run(["isql-fb", "-x", fb.dsn], env=fb.env, capture_output=True,
                                   text=True).stdout
            check("KORVALO_OUTBOX" in before and before == after,
                  "running outbox.sql again changed the metadata")
            write_conf(smtp_port)
            peer.start()
        step(f"private Firebird on port {fb.port} (aux {fb.aux_port}); outbox.sql twice, "
             "second run changes nothing", setup)

        def app_user():
            fb.isql("CREATE USER KORVALO_APP PASSWORD 'app-pw';\n"
                    "GRANT EXECUTE ON PROCEDURE KORVALO_QUEUE TO USER KORVALO_APP;\nCOMMIT;\n")
            out = fb.isql(queue_sql("App <app@example.com>", "first@example.com", "from app",
                                    "queued by a user with EXECUTE only") + "COMMIT;\n",
                          user="KORVALO_APP", password="app-pw")
            check(re.search(r"^\s+1\s*$", out, re.M), f"KORVALO_QUEUE returned {out!r}")
            denied = fb.isql("SELECT COUNT(*) FROM KORVALO_OUTBOX;\n", user="KORVALO_APP",
                             password="app-pw", check_errors=False)
            check("no permission" in denied.stderr, f"app user reads the table: {denied}")
            denied = fb.isql("EXECUTE PROCEDURE KORVALO_CANCEL(1);\n", user="KORVALO_APP",
                             password="app-pw", check_errors=False)
            check("no permission" in denied.stderr, f"app user cancels: {denied}")
            # Text of character set NONE with a byte that is no UTF-8 does not reach the
            # procedure (the README gives the cast that says which character set it is).
            bad = fb.isql("EXECUTE PROCEDURE KORVALO_QUEUE('n@example.com', 'x@example.com', "
                          "CAST(x'477275DF65' AS VARCHAR(10) CHARACTER SET NONE), 'x');\n"
                          "ROLLBACK;\n", check_errors=False)
            check("Malformed string" in bad.stderr, f"NONE text: {bad.stderr!r}")
        step("an application user with only EXECUTE on KORVALO_QUEUE queues mail, "
             "and cannot read the table or cancel", app_user)

        def once_and_status():
            run = subprocess.run([worker_bin, "--database", fb.dsn, "--config", conf, "--log",
                                  log, "--once"], env=fb.env, capture_output=True, text=True,
                                 timeout=60)
            check(run.returncode == 0, f"--once exit {run.returncode}: {run.stdout}{run.stderr}")
            (msg,) = peer.messages()
            check(msg["Subject"] == "from app" and msg["X-RcptTo"] == "first@example.com",
                  "message of the app user")
            (row,) = rows()
            check(row["STATUS"] == "sent" and row["MESSAGE_ID"] == msg["Message-ID"],
                  f"row {row} vs delivered Message-ID {msg['Message-ID']}")
            check(row["SERVER_REPLY"].startswith("250 2.0.0 Ok: queued as"),
                  f"SERVER_REPLY {row['SERVER_REPLY']!r}")
            status = subprocess.run([worker_bin, "--database", fb.dsn, "--status"], env=fb.env,
                                    capture_output=True, text=True, timeout=60)
            check(status.returncode == 0 and re.search(r"^sent\s+1$", status.stdout, re.M),
                  f"--status {status.returncode}: {status.stdout}")
            print("   " + status.stdout.strip().replace("\n", "\n   "))
        step("--once delivers the due row, stores the server's reply and the Message-ID it "
             "sent; --status exits 0", once_and_status)

        def upgrade():
            old = f"127.0.0.1/{fb.port}:{os.path.join(fb.dbdir, 'old.fdb')}"
            fb.create_database(old)
            made = fb.isql_file(os.path.join(HERE, "outbox-v1.sql"), dsn=old)
            check(made.returncode == 0 and not made.stderr.strip(), f"v1 script: {made.stderr}")
            # Rows as the worker of layout 1 left them: one tried once (delivered to ok@,
            # refused@ refused, two deferred; PENDING comma separated), one never tried, one sent.
            fb.isql("INSERT INTO KORVALO_OUTBOX (ID, SENDER, RECIPIENTS, SUBJECT, BODY, STATUS,"
                    " ATTEMPTS, PENDING, REFUSED, MESSAGE_ID) VALUES (1, 'a@example.com',"
                    " 'ok@example.com, refused@example.com, later1@example.com, later2@example.com',"
                    " 'upgraded', 'x', 'queued', 1, 'later1@example.com, later2@example.com',"
                    " 'refused@example.com: 550 5.1.1 no', '<v1.1@example.com>');\n"
                    "INSERT INTO KORVALO_OUTBOX (ID, SENDER, RECIPIENTS, SUBJECT, BODY)"
                    " VALUES (2, 'a@example.com', 'fresh@example.com', 'untried', 'y');\n"
                    "INSERT INTO KORVALO_OUTBOX (ID, SENDER, RECIPIENTS, SUBJECT, STATUS, SENT_AT)"
                    " VALUES (3, 'a@example.com', 'z@example.com', 'old', 'sent', CURRENT_TIMESTAMP);\n"
                    # Failed 3 days after it was queued 5 days ago (its last due time).
                    "INSERT INTO KORVALO_OUTBOX (ID, SENDER, RECIPIENTS, SUBJECT, STATUS, QUEUED_AT,"
                    " NEXT_ATTEMPT_AT) VALUES (4, 'a@example.com', 'f@example.com', 'failed', "
                    "'failed', TIMESTAMP '2026-01-05 10:00:00', TIMESTAMP '2026-01-08 10:00:00');\n"
                    "COMMIT;\n", dsn=old)
            old_log = os.path.join(work, "upgrade.log")

            def once():
                return subprocess.run([worker_bin, "--database", old, "--config", conf, "--log",
                                       old_log, "--once"], env=fb.env, capture_output=True,
                                      text=True, timeout=60)
            run = once()
            check(run.returncode == 2 and f"layout version 1, this korvalo-outbox needs {LAYOUT}: run "
                  "sql/outbox.sql" in open(old_log).read(), f"layout 1: exit {run.returncode}, "
                  f"log {open(old_log).read()[-500:]!r}")
            for n in (1, 2):
                up = fb.isql_file(os.path.join(args.source, "sql", "outbox.sql"), dsn=old)
                check(up.returncode == 0 and not up.stderr.strip(), f"upgrade {n}: {up.stderr}")
                if n == 1:
                    meta = subprocess.run(["isql-fb", "-x", old], env=fb.env, capture_output=True,
                                          text=True).stdout
            check(meta == subprocess.run(["isql-fb", "-x", old], env=fb.env, capture_output=True,
                                         text=True).stdout, "the second upgrade changed metadata")
            out = fb.isql("SET LIST ON;\nSELECT ID, DELIVERED, REPLACE(CAST(PENDING AS"
                          " VARCHAR(200)), ASCII_CHAR(10), '|') AS P, COALESCE(CAST(CAST(FAILED_AT AS DATE) AS VARCHAR(10)), '-') AS F"
                          " FROM KORVALO_OUTBOX ORDER BY ID;"
                          "\nSELECT VERSION FROM KORVALO_OUTBOX_VERSION;\n"
                          "SELECT 'UNRECORDED=' || COUNT(*) FROM KORVALO_ALL_ITEMS"
                          " WHERE QUEUED_BY IS NULL;\n", dsn=old)
            got = re.findall(r"ID\s+(\d+)\s+DELIVERED\s+(\d+)\s+P\s+(\S+)\s+F\s+(\S+)", out)
            check(got == [("1", "1", "later1@example.com|later2@example.com", "-"),
                          ("2", "0", "<null>", "-"), ("3", "1", "<null>", "-"),
                          ("4", "0", "<null>", "2026-01-08")]
                  and re.search(rf"VERSION\s+{LAYOUT}\b", out)
                  # The rows of before the record show in the views with no one recorded.
                  and re.search(r"UNRECORDED=4\b", out), f"converted rows: {out}")
            # The columns and the table of layout 6 are there (a row's relay, its usage).
            out = fb.isql("SET LIST ON;\nSELECT COUNT(*) AS N FROM RDB$RELATION_FIELDS WHERE "
                          "RDB$RELATION_NAME = 'KORVALO_OUTBOX' AND RDB$FIELD_NAME IN "
                          "('RELAY', 'RELAY_USED');\nSELECT COUNT(*) AS U FROM KORVALO_RELAY_USAGE;\n",
                          dsn=old)
            check(re.search(r"N\s+2\b", out) and re.search(r"U\s+0\b", out),
                  f"layout 6 columns: {out}")
            fb.isql(f"UPDATE KORVALO_OUTBOX_VERSION SET VERSION = {LAYOUT + 1};\nCOMMIT;\n", dsn=old)
            run = once()
            check(run.returncode == 2 and f"layout version {LAYOUT + 1}, newer than this "
                  "korvalo-outbox" in open(old_log).read(), f"newer layout: exit {run.returncode}")
            fb.isql(f"UPDATE KORVALO_OUTBOX_VERSION SET VERSION = {LAYOUT};\nCOMMIT;\n", dsn=old)
            seen = len(peer.files())
            run = once()
            check(run.returncode == 0, f"--once after the upgrade: {run.returncode} {run.stderr}")
            msgs = {m["Subject"]: m for m in peer.messages()[seen:]}
            check(sorted(msgs) == ["untried", "upgraded"], f"sent: {sorted(msgs)}")
            check(msgs["upgraded"]["X-RcptTo"] == "later1@example.com, later2@example.com"
                  and msgs["upgraded"]["Message-ID"] == "<v1.1@example.com>",
                  f"upgraded row went to {msgs['upgraded']['X-RcptTo']} as "
                  f"{msgs['upgraded']['Message-ID']}")
            out = fb.isql("SET LIST ON;\nSELECT STATUS, ATTEMPTS, CAST(REFUSED AS VARCHAR(200)) R"
                          " FROM KORVALO_OUTBOX WHERE ID = 1;\n", dsn=old)
            check(re.search(r"STATUS\s+sent\s+ATTEMPTS\s+2\s+R\s+refused@example.com: 550", out),
                  f"upgraded row: {out}")
        step("a table of layout 1 with rows queued by that worker: refused with the upgrade's "
             "name; sql/outbox.sql converts PENDING to lines and stores DELIVERED (twice: no "
             "change); a table of a newer layout refused; then the rows go to the pending "
             "recipients with their Message-ID", upgrade)

        service = start_worker("--poll", "300")

        def rollback_and_commit():
            wait_for(lambda: "event queue KORVALO_OUTBOX accepted" in open(log).read(),
                     "the worker's event queue")
            seen = len(peer.files())
            fb.isql(queue_sql("a@example.com", "rolled@example.com", "rolled back", "no")
                    + "ROLLBACK;\n")
            t0 = time.monotonic()
            fb.isql(queue_sql("a@example.com", "committed@example.com", "Grüße committed",
                              "Grüße aus der Datenbank") + "COMMIT;\n")
            wait_for(lambda: len(peer.files()) > seen, "the committed mail", limit=2)
            elapsed = time.monotonic() - t0
            time.sleep(0.5)
            msgs = peer.messages()[seen:]
            check(len(msgs) == 1, f"{len(msgs)} messages after one commit and one rollback")
            msg = msgs[0]
            check(str(email.header.make_header(email.header.decode_header(msg["Subject"])))
                  == "Grüße committed", f"subject {msg['Subject']!r}")
            check(msg.get_content_charset() == "utf-8"
                  and msg.get_payload(decode=True).decode("utf-8").strip()
                  == "Grüße aus der Datenbank", "body not UTF-8 as queued")
            print(f"   committed mail delivered {elapsed:.2f} s after the commit "
                  "(polling every 300 s: the event woke the worker)")
        step("rolled-back KORVALO_QUEUE sends nothing; a committed one arrives within 2 s "
             "through the event", rollback_and_commit)

        def refused():
            seen = len(peer.files())
            fb.isql(queue_sql("a@example.com", "reject-all@example.com", "refused", "x")
                    + queue_sql("a@example.com",
                                "ok1@example.com, reject1@example.com, busy1@example.com",
                                "partly", "y") + "COMMIT;\n")
            wait_for(lambda: all(r["STATUS"] in ("sent", "failed")
                                 for r in rows("SUBJECT IN ('refused', 'partly')")),
                     "both rows to settle")
            failed, partly = rows("SUBJECT IN ('refused', 'partly')")
            check(failed["STATUS"] == "failed" and "550 5.1.1" in failed["LAST_ERROR"],
                  f"all refused: {failed}")
            check(partly["STATUS"] == "sent" and partly["REFUSED"].startswith(
                "reject1@example.com: 550 5.1.1") and partly["ATTEMPTS"] == "2",
                f"partly refused: {partly}")
            msgs = peer.messages()[seen:]
            envelopes = sorted(m["X-RcptTo"] for m in msgs)
            check(envelopes == ["busy1@example.com", "ok1@example.com"],
                  f"envelopes {envelopes}: the retry must go to the 452 recipient only")
            check(all(m["Message-ID"] == partly["MESSAGE_ID"] for m in msgs),
                  "the retry reused another Message-ID")
            status = subprocess.run([worker_bin, "--database", fb.dsn, "--status"], env=fb.env,
                                    capture_output=True, text=True, timeout=60)
            check(status.returncode == 1 and "550 5.1.1" in status.stdout,
                  f"--status with a failed row: {status.returncode} {status.stdout}")
            out = fb.isql(f"EXECUTE PROCEDURE KORVALO_RETRY({failed['ID']});\nCOMMIT;\n")
            check(re.search(r"^\s+1\s*$", out, re.M), f"KORVALO_RETRY {out!r}")
            wait_for(lambda: rows(f"ID = {failed['ID']}")[0]["STATUS"] == "failed"
                     and rows(f"ID = {failed['ID']}")[0]["ATTEMPTS"] == "1", "retried row")
        step("5xx for every recipient: failed with the reply; 250/550/452 in one list: sent "
             "after 2 attempts, REFUSED names the 550, the retry goes to the 452 one only; "
             "--status exits 1; KORVALO_RETRY requeues", refused)

        def addresses():
            seen = len(peer.files())
            fb.isql(queue_sql("a@example.com", "ops, addr-ok@example.com", "no address", "x")
                    + queue_sql("a@example.com", "Desk <d1@example.com> <d2@example.com>",
                                "two in one", "x")
                    + queue_sql('"night desk"@example.com', '"john doe"@example.com',
                                "quoted", "x") + "COMMIT;\n")
            subjects = "SUBJECT IN ('no address', 'two in one', 'quoted')"
            wait_for(lambda: all(r["STATUS"] in ("sent", "failed") for r in rows(subjects)),
                     "the three rows to settle")
            ops, two, quoted = rows(subjects)
            check(ops["STATUS"] == "failed" and ops["LAST_ERROR"].startswith(
                'not sent: Recipient "ops" is not an address: '), f"ops: {ops}")
            check(two["STATUS"] == "failed" and two["LAST_ERROR"].startswith(
                'not sent: Recipient "Desk <d1@example.com> <d2@example.com>" is not an '
                'address: '), f"two in one: {two}")
            check(quoted["STATUS"] == "sent", f"quoted: {quoted}")
            msgs = peer.messages()[seen:]
            check([(m["X-MailFrom"], m["X-RcptTo"]) for m in msgs]
                  == [('"night desk"@example.com', '"john doe"@example.com')],
                  f"delivered: {[(m['X-MailFrom'], m['X-RcptTo']) for m in msgs]}")
        step("an element that is no address fails its row naming it, none of its recipients "
             "is sent; a quoted local part goes out as written", addresses)

        def server_down_then_up():
            peer.stop()
            fb.isql(queue_sql("a@example.com", "later@example.com", "while down", "z")
                    + "COMMIT;\n")
            wait_for(lambda: int(rows("SUBJECT = 'while down'")[0]["ATTEMPTS"]) >= 1,
                     "a failed attempt")
            row = rows("SUBJECT = 'while down'")[0]
            check(row["STATUS"] == "queued" and "111" in row["LAST_ERROR"], f"row {row}")
            seen = len(peer.files())
            peer.start()
            wait_for(lambda: rows("SUBJECT = 'while down'")[0]["STATUS"] == "sent",
                     "the row to be sent once the server is back", limit=20)
            check(len(peer.files()) == seen + 1, "not exactly one message")
        step("SMTP server down: the row stays queued with the error; up again: sent",
             server_down_then_up)

        def alerts_and_event_log():
            listener = EventListener(args.build, fb.dsn, fb.env, "KORVALO_FAILED", FAILED_COUNT,
                                     record=lambda p: record(work, p))
            try:
                failed = counts().get("failed", 0)
                # A change to failed that is rolled back posts nothing.
                fb.isql("UPDATE KORVALO_OUTBOX SET STATUS = 'failed' WHERE STATUS = 'sent';\n"
                        "ROLLBACK;\n")
                # The worker fails a row whose sender is no address, carrying control bytes of
                # the application's text into the error.
                fb.isql("EXECUTE PROCEDURE KORVALO_QUEUE('bad' || ASCII_CHAR(27) || '[2J' || "
                        "ASCII_CHAR(13) || ASCII_CHAR(10) || 'forged', 'x@example.com', 'bad', 'x');"
                        "\nCOMMIT;\n")
                got = listener.next(10)
                check(got is not None, "no KORVALO_FAILED after the worker failed a row")
                # The transaction that read on arrival saw the row failed: the post came with
                # the mark's commit, and the rollback posted nothing before it.
                check(got == (1, failed + 1), f"KORVALO_FAILED (posts, failed rows then): {got}, "
                      f"{failed} failed before")
                check(listener.next(0.5) is None, "a second KORVALO_FAILED")
            finally:
                listener.stop()
            events = event_log()
            text = "\n".join(f"{level} {source} {t}" for level, source, t in events)
            # The --once run of an earlier step and the service: each under its owner name.
            starts = [src for _, src, t in events if t.startswith("korvalo-outbox: started")]
            check(len(starts) == 2 and len(set(starts)) == 2
                  and all(re.fullmatch(r"[^:]+:\d+:[0-9a-f]{8}", src) for src in starts),
                  f"start events from {starts}")
            check(any(level == "error" and "no session with the server" in t
                      for level, _, t in events), f"no relay failure in the event log:\n{text}")
            (bad,) = [t for level, _, t in events if level == "error" and "forged" in t]
            check("failed: not sent: " in bad and "\"bad\\1B[2J\\0D\\0Aforged\" is not an "
                  "address" in bad, f"the failed row's event: {bad!r}")
            check(not re.search(r"[\x00-\x1f\x7f]", "".join(t for _, _, t in events)),
                  f"a control byte in the event log: {text!r}")
        step("KORVALO_FAILED reaches a listener when a failed row's mark commits (not on "
             "rollback); the event log holds the worker's start, the relay failure and the row's "
             "error with its control bytes escaped", alerts_and_event_log)

        def cancel():
            fb.isql("UPDATE KORVALO_OUTBOX SET STATUS = 'failed' WHERE STATUS = 'failed';\n"
                    "COMMIT;\n")
            stop_worker(service)
            started = [src for _, src, t in event_log() if t.startswith("korvalo-outbox: started")]
            check(event_log()[-1] == ("info", started[-1], "korvalo-outbox: stopped"),
                  f"the last event: {event_log()[-1]}")
            fb.isql(queue_sql("a@example.com", "c@example.com", "to cancel", "z") + "COMMIT;\n")
            row = rows("SUBJECT = 'to cancel'")[0]
            out = fb.isql(f"EXECUTE PROCEDURE KORVALO_CANCEL({row['ID']});\nCOMMIT;\n")
            check(re.search(r"^\s+1\s*$", out, re.M), f"KORVALO_CANCEL {out!r}")
            row = rows(f"ID = {row['ID']}")[0]
            check(row["STATUS"] == "failed" and row["LAST_ERROR"] == "cancelled", f"{row}")
        step("SIGTERM: the worker exits 0 and the event log ends with its stop; KORVALO_CANCEL "
             "fails a queued row as cancelled",
             cancel)

        def bulk(n):
            fb.isql("DELETE FROM KORVALO_OUTBOX;\nCOMMIT;\nSET TERM ^ ;\nEXECUTE BLOCK AS\n"
                    "DECLARE I INTEGER = 0;\nDECLARE ID BIGINT;\nBEGIN\n"
                    f"  WHILE (I < {n}) DO BEGIN\n"
                    "    EXECUTE PROCEDURE KORVALO_QUEUE('Bulk <bulk@example.com>', "
                    "'r' || :I || '@example.com', 'bulk ' || :I, 'row ' || :I) RETURNING_VALUES :ID;\n"
                    "    I = I + 1;\n  END\nEND^\nSET TERM ; ^\nCOMMIT;\n")

        def message_ids():
            out = fb.isql("SET LIST ON;\nSELECT MESSAGE_ID FROM KORVALO_OUTBOX;\n")
            return re.findall(r"MESSAGE_ID\s+(\S+)", out)

        def delivered_ids(since):
            return [m["Message-ID"] for m in peer.messages()[since:]]

        def kill9():
            seen = len(peer.files())
            bulk(1000)
            w = start_worker("--poll", "1", name="kill9-a")
            wait_for(lambda: len(peer.files()) - seen >= 300, "300 deliveries", limit=60)
            w.send_signal(signal.SIGKILL)
            w.wait()
            c = counts()
            check(c.get("sending", 0) > 0 or c.get("queued", 0) > 0, f"nothing left: {c}")
            # The dead worker's leases still run 15 minutes; nothing touches them. Its attachment
            # is gone, so the restarted worker takes its rows back at once.
            t0 = time.monotonic()
            w2 = start_worker("--poll", "1", name="kill9-b")
            wait_for(lambda: counts().get("sent", 0) == 1000, "all 1000 rows sent", limit=60)
            took = time.monotonic() - t0
            stop_worker(w2)
            ids = message_ids()
            got = delivered_ids(seen)
            missing = sorted(set(ids) - set(got))
            check(len(set(ids)) == 1000 and not missing,
                  f"{len(set(ids))} Message-IDs in the table, {len(missing)} never delivered "
                  f"(first: {missing[:2]})")
            twice = len(got) - len(set(got))
            check(twice <= 50, f"{twice} messages delivered twice (more than one batch)")
            print(f"   killed with {c}; all sent {took:.1f} s after the restart; {len(got)} "
                  f"deliveries for 1000 rows, {twice} twice")
        step("kill -9 in the middle of 1,000 rows, restart, no lease moved: every row sent within "
             "a minute, every Message-ID delivered, at most 50 twice", kill9)

        def two_workers():
            seen = len(peer.files())
            logs = [os.path.join(work, f"two-{n}.log") for n in "ab"]
            a = start_worker("--poll", "1", name="two-a", log_file=logs[0])
            b = start_worker("--poll", "1", name="two-b", log_file=logs[1])
            # Both listen before the rows arrive in one commit, so that neither drains the
            # table alone while the other is still starting.
            for p in logs:
                wait_for(lambda p=p: os.path.exists(p) and "event queue KORVALO_OUTBOX accepted"
                         in open(p, errors="replace").read(), f"{os.path.basename(p)}: events")
            bulk(1000)
            wait_for(lambda: counts().get("sent", 0) == 1000, "all 1000 rows sent", limit=120)
            stop_worker(a)
            stop_worker(b)
            got = delivered_ids(seen)
            check(len(got) == 1000 and len(set(got)) == 1000,
                  f"{len(got)} deliveries, {len(set(got))} distinct Message-IDs")
            check(set(got) == set(message_ids()), "delivered ids differ from the table's")
            # Each worker logs one "OK -" line per row it sent: both must have taken part.
            shares = [len(re.findall(r" OK -  To: ", open(p).read())) for p in logs]
            check(sum(shares) == 1000 and min(shares) > 0, f"rows sent per worker: {shares}")
            print(f"   rows sent per worker: {shares[0]} and {shares[1]}")
        step("two workers on 1,000 rows: every row sent, no Message-ID delivered twice",
             two_workers)

        def metrics():
            path = os.path.join(work, "textfile", "korvalo.prom")
            os.makedirs(os.path.dirname(path))
            bulk(300)
            # Queued an hour ago and due in an hour: the oldest queued row, left queued.
            fb.isql("INSERT INTO KORVALO_OUTBOX (SENDER, RECIPIENTS, SUBJECT, CREATED_AT, "
                    "NEXT_ATTEMPT_AT) VALUES ('a@example.com', 'later@example.com', 'not due', "
                    "DATEADD(-1 HOUR TO CURRENT_TIMESTAMP), DATEADD(1 HOUR TO CURRENT_TIMESTAMP));"
                    "\nCOMMIT;\n")
            reader = MetricsReader(path)
            w = start_worker("--poll", "1", "--metrics", path, name="metrics")
            try:
                wait_for(lambda: counts().get("sent", 0) == 300, "300 rows sent", limit=60)
                wait_for(lambda: reader.last and metric(reader.last, "korvalo_outbox_rows",
                                                        status="sent") == 300,
                         "the metrics of the drained queue", limit=10)
            finally:
                reads, last = reader.stop()
                stop_worker(w)
            fb.isql("DELETE FROM KORVALO_OUTBOX WHERE SUBJECT = 'not due';\nCOMMIT;\n")
            check(reader.versions >= 2, f"{reader.versions} versions of the file in {reads} reads")
            want = {("queued",): 1, ("sending",): 0, ("sent",): 300, ("failed",): 0}
            got = {(k,): metric(last, "korvalo_outbox_rows", status=k) for (k,) in want}
            check(got == want, f"rows by status {got}")
            age = metric(last, "korvalo_outbox_oldest_queued_age_seconds")
            sent_at = metric(last, "korvalo_outbox_last_sent_timestamp_seconds")
            check(3590 <= age <= 3700, f"oldest queued age {age}")
            check(abs(sent_at - time.time()) < 60, f"last sent {sent_at}, now {time.time()}")
            check(metric(last, "korvalo_outbox_stuck_rows") == 0
                  and metric(last, "korvalo_outbox_relay_errors_total", relay="[Korvalo]") == 0,
                  f"stuck or relay errors: {last}")
            check(os.stat(path).st_mode & 0o777 == 0o644
                  and os.listdir(os.path.dirname(path)) == ["korvalo.prom"],
                  f"the directory holds {os.listdir(os.path.dirname(path))}")
            print(f"   {reads} strict reads while the worker wrote, {reader.versions} versions "
                  f"seen; oldest queued {age:.0f} s")
        step("--metrics: a reader polling the file while 300 rows go reads Prometheus text every "
             "time, never a part; counts per status, oldest queued age, last delivery, relay "
             "errors", metrics)

        def lost_lease():
            # Worker A on a relay that takes 2 s before each final reply. While A waits for the
            # third, its leases are moved 15 minutes into the past (as if that much time had
            # passed) and worker B, on a fast relay, takes the rows over. The relay holds A's
            # third reply until B is done, so the order of events is the same on every run.
            slow_port, fast_port = free_ports(2)
            slow, fast = Peer(work, "slow", slow_port), Peer(work, "fast", fast_port)
            slow.delay = 2
            hold = slow.dir + ".hold"
            with open(hold, "w") as f:
                f.write("2\n")
            confs = [os.path.join(work, f"lease-{n}.conf") for n in "ab"]
            logs = [os.path.join(work, f"lease-{n}.log") for n in "ab"]
            write_conf(slow_port, confs[0])
            write_conf(fast_port, confs[1])
            slow.start()
            fast.start()
            try:
                bulk(30)
                a = start_worker("--poll", "1", "--lease", "4", name="lease-a",
                                 log_file=logs[0], conf_file=confs[0])
                wait_for(lambda: counts().get("sent", 0) == 2, "A to send 2 rows")
                c = counts()
                check(c == {"sent": 2, "sending": 28}, f"A holds not all the rest: {c}")
                fb.isql("UPDATE KORVALO_OUTBOX SET LEASE_UNTIL = DATEADD(-15 MINUTE TO "
                        "CURRENT_TIMESTAMP) WHERE STATUS = 'sending';\nCOMMIT;\n")
                b = start_worker("--poll", "1", name="lease-b", log_file=logs[1],
                                 conf_file=confs[1])
                wait_for(lambda: counts().get("sent", 0) == 30, "B to send the other rows")
                os.remove(hold)
                wait_for(lambda: "sent, but its lease had passed" in open(logs[0]).read(),
                         "A to log the row it sent after its lease had passed")
                stop_worker(a)
                stop_worker(b)
            finally:
                slow.stop()
                fast.stop()
                if os.path.exists(hold):
                    os.remove(hold)
            by_a = [m["Message-ID"] for m in slow.messages()]
            by_b = [m["Message-ID"] for m in fast.messages()]
            ids = message_ids()
            check(len(set(ids)) == 30 and set(by_a) | set(by_b) == set(ids),
                  f"{len(set(ids))} Message-IDs, {len(set(ids) - set(by_a) - set(by_b))} "
                  "never delivered")
            both = set(by_a) & set(by_b)
            check(len(by_a) == 3 and len(set(by_a)) == 3 and len(set(by_b)) == len(by_b),
                  f"A delivered {len(by_a)}, B {len(by_b)} ({len(set(by_b))} distinct)")
            # Only the message A had in flight when its lease passed went twice.
            check(both == {by_a[2]}, f"delivered by both: {sorted(both)}")
            (row,) = rows(f"MESSAGE_ID = {sql_text(by_a[2])}")
            said = open(logs[0]).read()
            check(f"outbox row {row['ID']}: sent, but its lease had passed" in said,
                  f"A does not name row {row['ID']}: {said[-1500:]}")
            dropped = re.findall(r"korvalo-outbox: the lease of row \d+ (?:was lost|had passed "
                                 r"to another worker when it was renewed); the other (\d+) row",
                                 said)
            check(dropped, "A did not log that it dropped the rest of its batch")
            check(counts() == {"sent": 30}, f"statuses {counts()}")
            print(f"   A delivered {len(by_a)}, B {len(by_b)}; twice: row {row['ID']} (in "
                  f"flight at A); A dropped {'+'.join(dropped)} row(s)")
        step("a lost lease: A on a slow relay, its leases moved past, B takes over; every row "
             "delivered, only A's message in flight twice, A names it and drops the rest",
             lost_lease)

        def status_stuck():
            def status():
                return subprocess.run([worker_bin, "--database", fb.dsn, "--status"],
                                      env=fb.env, capture_output=True, text=True, timeout=60)
            clean = status()
            check(clean.returncode == 0 and re.search(r"^stuck\s+0$", clean.stdout, re.M),
                  f"--status with nothing stuck: {clean.returncode} {clean.stdout}")
            # A worker that died 5 hours ago, none running since; the application's recipient
            # text put CR LF and an escape sequence into LAST_ERROR.
            fb.isql("INSERT INTO KORVALO_OUTBOX (SENDER, RECIPIENTS, SUBJECT, BODY, STATUS, "
                    "ATTEMPTS, LEASE_UNTIL, LEASE_OWNER, LAST_ERROR) VALUES ('a@example.com', "
                    "'x@example.com', 'stuck', 'x', 'sending', 1, DATEADD(-5 HOUR TO "
                    "CURRENT_TIMESTAMP), 'gone', 'refused x' || ASCII_CHAR(13) || ASCII_CHAR(10)"
                    " || 'stuck    0' || ASCII_CHAR(27) || '[2J');\nCOMMIT;\n")
            try:
                run = status()
            finally:
                fb.isql("DELETE FROM KORVALO_OUTBOX WHERE SUBJECT = 'stuck';\nCOMMIT;\n")
            out = run.stdout
            check(run.returncode == 1 and re.search(r"^stuck\s+1 \(sending, lease run out",
                                                     out, re.M),
                  f"--status with a stuck row: {run.returncode} {out}")
            check("\r" not in out and "\x1b" not in out and "\n      stuck    0\\x1B[2J\n" in out,
                  f"LAST_ERROR not escaped: {out!r}")
            check(len(re.findall(r"^stuck", out, re.M)) == 1, f"a forged line: {out!r}")
            print("   " + out.strip().replace("\n", "\n   "))
        step("--status: nothing stuck exits 0; a 'sending' row whose lease ran out 5 hours ago "
             "with no worker: exit 1, counted stuck, its LAST_ERROR's CR LF and ESC escaped",
             status_stuck)

        def database_restart():
            seen = len(peer.files())
            restart_log = os.path.join(work, "restart.log")
            w = start_worker("--poll", "1", name="restart", log_file=restart_log)
            wait_for(lambda: os.path.exists(restart_log) and "event queue KORVALO_OUTBOX "
                     "accepted" in open(restart_log, errors="replace").read(),
                     "the worker's event queue")
            bulk(1000)
            wait_for(lambda: len(peer.files()) - seen >= 200, "200 deliveries", limit=60)
            fb.stop()
            gone = len(peer.files()) - seen
            time.sleep(1)
            fb.start()
            lost = "#ERROR (-2)# - korvalo-outbox: database connection lost"
            back = "korvalo-outbox: database connection restored"

            def outage(texts):
                return ["lost" if t.startswith(lost) else "back" for t in texts
                        if t.startswith((lost, back))]

            def worker_outage():
                # The text log's lines are "STAMP - TEXT".
                return outage(line.split(" - ", 1)[-1]
                              for line in open(restart_log, errors="replace").read().splitlines())

            def logged_outage():
                return outage(t for _, src, t in event_log() if f":{w.pid}:" in src)
            try:
                wait_for(lambda: counts().get("sent", 0) == 1000, "all 1000 rows sent",
                         limit=120)
                # The server's shutdown takes a second or more, and the rest of the rows may all
                # be sent meanwhile; then the worker is still between two attach attempts (1, 2,
                # 4 s apart) when the rows are counted. What it held during the outage is written
                # once it is attached again: wait for that, while it runs.
                deadline = time.monotonic() + WAIT
                while True:
                    said_outage, logged = worker_outage(), logged_outage()
                    if (said_outage and said_outage[-1] == "back" and logged == said_outage) \
                            or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
            finally:
                # What the worker said of the database (its delivery lines left out).
                said = [line for line in open(restart_log, errors="replace").read().splitlines()
                        if "korvalo-outbox" in line]
                print("\n".join(f"   {line}" for line in said[-8:]))
            check(w.poll() is None, f"the worker exited ({w.poll()}) when the server went away")
            check(said_outage and said_outage[-1] == "back" and logged == said_outage,
                  f"within {WAIT} s of the restart the worker did not attach again and write the "
                  f"outage's events: it logged {said_outage}, the event log holds {logged}")
            stop_worker(w)
            check(any("#ERROR" in line for line in said),
                  "the worker logged no error while the server was down")
            # The events of the outage, held while the database was gone, written once it
            # was back, in the order they happened.
            events = [(level, t) for level, src, t in event_log()
                      if t.startswith(("#ERROR (-2)# - korvalo-outbox: database connection lost",
                                       "korvalo-outbox: database connection restored"))]
            check(events and events[0][0] == "error" and "connection lost" in events[0][1]
                  and events[-1] == ("info", "korvalo-outbox: database connection restored"),
                  f"the outage in the event log: {events}; the worker said: "
                  f"{[line for line in said if 'EVENT_LOG' in line or 'database' in line][-6:]}")
            got = delivered_ids(seen)
            check(set(message_ids()) <= set(got), "a Message-ID of the table was never delivered")
            twice = len(got) - len(set(got))
            check(twice <= 50, f"{twice} messages delivered twice")
            print(f"   {len(got)} deliveries for 1000 rows, {twice} twice; {gone} of them before "
                  f"the server was gone; the worker lost and regained it: {said_outage}")
        step("Firebird server restarted under a running worker: it attaches again and every "
             "row is sent", database_restart)

        def html_and_files():
            # A report as a DBA sends it, queued by a user with EXECUTE only: To, Cc, Bcc,
            # Reply-To, HTML with an inline image, a CSV and a 5 MB binary with non-ASCII
            # names; decoded by Python's email and by MIME-tools, every part compared.
            fb.isql("GRANT EXECUTE ON PROCEDURE KORVALO_ATTACH TO USER KORVALO_APP;\nCOMMIT;\n")
            before = len(peer.files())
            big_size = 5 * 1000 * 1000
            csv = "Konto;Saldo\r\n\u00d6l;12,50\r\n"
            crlf = " || ASCII_CHAR(13) || ASCII_CHAR(10)"
            csv_sql = "'Konto;Saldo'" + crlf + " || '\u00d6l;12,50'" + crlf
            csv_name = "\u00dcbersicht M\u00e4rz.csv"
            big_name = "Sicherung \u2013 donn\u00e9es \u00e9t\u00e9.bin"
            html = ('<p>Guten Tag,</p><p>der Bericht f\u00fcr <b>M\u00e4rz</b>: '
                    '<a href="https://example.com/r">online</a></p>'
                    '<img src="cid:chart@reports" alt="Diagramm">')
            headers = ("'List-Unsubscribe: <https://example.com/u?id=7>' || ASCII_CHAR(10) || "
                       "'List-Unsubscribe-Post: List-Unsubscribe=One-Click'")
            sql = ("SET TERM ^ ;\nEXECUTE BLOCK AS\n"
                   "  DECLARE ID BIGINT;\n" + PATTERN_DECLARATIONS +
                   "  DECLARE PNG BLOB SUB_TYPE BINARY;\n  DECLARE BIG BLOB SUB_TYPE BINARY;\n"
                   "BEGIN\n" + pattern_blob_psql("PNG", 16384, 7)
                   + pattern_blob_psql("BIG", big_size, 29) +
                   "  EXECUTE PROCEDURE KORVALO_QUEUE('Reports <reports@example.com>', "
                   "'ann@example.com', 'Monatsbericht M\u00e4rz', '', 'carl@example.com', "
                   "'hidden@example.com', 'dba@example.com', " + sql_text(html) +
                   ", 'low', " + headers + ") RETURNING_VALUES :ID;\n"
                   "  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, 'chart.png', PNG, NULL, "
                   "'chart@reports');\n"
                   f"  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, {sql_text(csv_name)}, "
                   f"{csv_sql});\n"
                   f"  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, {sql_text(big_name)}, BIG);\n"
                   "END^\nSET TERM ; ^\nCOMMIT;\n")
            fb.isql(sql, user="KORVALO_APP", password="app-pw", timeout=120)
            # The worker logs in with the grants scripts/setup-outbox-service.sh gives it.
            fb.isql("CREATE USER KORVALO_SVC PASSWORD 'svc-pw';\n"
                    "GRANT SELECT, UPDATE, DELETE ON KORVALO_OUTBOX TO USER KORVALO_SVC;\n"
                    "GRANT SELECT ON KORVALO_OUTBOX_VERSION TO USER KORVALO_SVC;\n"
                    "GRANT SELECT, DELETE ON KORVALO_OUTBOX_ATTACHMENT TO USER KORVALO_SVC;\n"
                    "GRANT SELECT ON KORVALO_SETTINGS TO USER KORVALO_SVC;\n"
                    "GRANT SELECT, INSERT, DELETE ON KORVALO_EVENT_LOG TO USER KORVALO_SVC;\n"
                    "GRANT SELECT, INSERT, DELETE ON KORVALO_RELAY_USAGE TO USER KORVALO_SVC;\n"
                    "COMMIT;\n")
            svc = subprocess.run(
                [worker_bin, "--database", fb.dsn, "--config", conf, "--log", log, "--once"],
                env=dict(fb.env, ISC_USER="KORVALO_SVC", ISC_PASSWORD="svc-pw"),
                capture_output=True, text=True, timeout=120)
            check(svc.returncode == 0, f"--once as KORVALO_SVC: {svc.returncode} "
                  f"{open(log, errors='replace').read()[-1500:]}")
            wait_for(lambda: len(peer.files()) > before, "the mail with files", limit=60)
            (path,) = [p for p in peer.files()[before:]
                       if b"hidden@example.com" in open(p, "rb").read(300)]
            raw = open(path, "rb").read()
            header = raw.split(b"\r\n\r\n", 1)[0]
            envelope, fields = header.split(b"\r\n", 2)[1], header.split(b"\r\n", 2)[2]
            check(envelope == b"X-RcptTo: ann@example.com, carl@example.com, hidden@example.com",
                  f"envelope {envelope!r}")
            check(b"hidden@example.com" not in fields, "the Bcc address in a header field")
            sha = lambda b: hashlib.sha256(b).hexdigest()  # noqa: E731
            text = lambda t: t.replace("\r\n", "\n").rstrip("\n").encode()  # noqa: E731
            want_files = [
                f"/mixed/related|image/png|inline|chart.png|chart.png|<chart@reports>|"
                f"{sha(pattern_bytes(16384, 7))}",
                f"/mixed|text/csv|attachment|{csv_name}|{csv_name}|-|{sha(text(csv))}",
                f"/mixed|application/octet-stream|attachment|{big_name}|{big_name}|-|"
                f"{sha(pattern_bytes(big_size, 29))}",
            ]
            trees = {}
            for tool, script in (("python", [PYTHON, os.path.join(HERE, "..", "support",
                                                                   "mime_tree.py")]),
                                 ("perl", ["/usr/bin/perl", os.path.join(HERE, "..", "support",
                                                                         "mime_tree.pl")])):
                out = os.path.join(work, f"tree-{tool}.txt")
                run = subprocess.run(script + [path, out], capture_output=True, text=True,
                                     timeout=120)
                check(run.returncode == 0, f"{tool} decoder: {run.stderr}")
                trees[tool] = open(out, encoding="utf-8").read().splitlines()
                leaves = [line[5:] for line in trees[tool] if line.startswith("LEAF ")]
                check(len(leaves) == 5 and leaves[2:] == want_files,
                      f"{tool} decoded {leaves!r}, wanted {want_files!r}")
                check(leaves[0].startswith("/mixed/related/alternative|text/plain|")
                      and leaves[1].startswith("/mixed/related/alternative|text/html|")
                      and leaves[1].endswith("|" + sha(html.encode())),
                      f"{tool}: text parts {leaves[:2]!r}")
            fields_seen = [line[7:] for line in trees["python"] if line.startswith("HEADER ")]
            for f in ("cc|carl@example.com", "reply-to|dba@example.com", "x-priority|5",
                      "importance|low", "subject|Monatsbericht M\u00e4rz",
                      "list-unsubscribe-post|List-Unsubscribe=One-Click"):
                check(f in fields_seen, f"header {f!r} not in {fields_seen!r}")
            check(not [line for line in trees["python"] if line.startswith("DEFECT")],
                  "Python found defects")
            (row,) = rows("SUBJECT = 'Monatsbericht M\u00e4rz'")
            check(row["STATUS"] == "sent", f"row {row}")
        step("HTML, an inline image, a CSV and a 5 MB file with non-ASCII names, To/Cc/Bcc, "
             "queued with EXECUTE only: Bcc only in the envelope, both parsers decode every "
             "part to its bytes", html_and_files)

        def fifty_mebibytes():
            # A 50 MiB BLOB goes segment by segment through the encoder to the socket: the
            # worker's peak resident size grows by less than 4 MiB while it sends it. The worker
            # has sent a mail with a small file first, so what it keeps for any mail is in the
            # figure before.
            fb.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '100000000' "
                    "WHERE NAME IN ('max_attachment_size', 'max_message_size');\nCOMMIT;\n")
            big = Peer(work, "big", spare_port)
            big.size_limit = 100000000
            big.start()
            stream_log = os.path.join(work, "stream.log")
            stream_conf = os.path.join(work, "stream.conf")
            write_conf(spare_port, stream_conf)
            # Not being written: no reader need wait for it to be quiet.
            os.utime(stream_conf, (time.time() - 10, time.time() - 10))
            w = start_worker("--poll", "1", name="stream", log_file=stream_log,
                             conf_file=stream_conf)

            def memory():
                with open(f"/proc/{w.pid}/status") as f:
                    return {k: int(v.split()[0]) for k, v in
                            (line.split(":", 1) for line in f) if k in ("VmHWM", "VmRSS")}

            def sent(subject):
                time.sleep(0.1)
                return rows(f"SUBJECT = {sql_text(subject)}")[0]["STATUS"] == "sent"

            def queue(subject, size, seed):
                fb.isql("SET TERM ^ ;\nEXECUTE BLOCK AS\n  DECLARE ID BIGINT;\n"
                        + PATTERN_DECLARATIONS + "  DECLARE B BLOB SUB_TYPE BINARY;\nBEGIN\n"
                        + pattern_blob_psql("B", size, seed) +
                        "  EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'big@example.com', "
                        f"{sql_text(subject)}, 'the file is attached') RETURNING_VALUES :ID;\n"
                        "  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, 'dump.bin', B);\n"
                        "END^\nSET TERM ; ^\nCOMMIT;\n", timeout=60)
            try:
                wait_for(lambda: os.path.exists(stream_log) and "event queue KORVALO_OUTBOX "
                         "accepted" in open(stream_log, errors="replace").read(),
                         "the worker's event queue")
                queue("small file first", 65536, 3)
                wait_for(lambda: sent("small file first"), "the mail with a small file")
                before = memory()
                t0 = time.monotonic()
                queue("fifty mebibytes", 50 * 1024 * 1024, 11)
                queued = time.monotonic() - t0
                wait_for(lambda: sent("fifty mebibytes"), "the 50 MiB mail", limit=60)
                took = time.monotonic() - t0 - queued
                after = memory()
                stop_worker(w)
            finally:
                big.stop()
                fb.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '10485760' "
                        "WHERE NAME = 'max_attachment_size';\n"
                        "UPDATE KORVALO_SETTINGS SET \"VALUE\" = '26214400' "
                        "WHERE NAME = 'max_message_size';\nCOMMIT;\n")
            path = big.files()[-1]
            raw = open(path, "rb").read()
            # The file's part is the last one: its base64 lines run from the blank line after
            # its header to the closing boundary.
            part = raw[raw.rindex(b'filename="dump.bin"'):]
            body = part[part.index(b"\r\n\r\n") + 4:part.index(b"\r\n--=_")]
            size = 50 * 1024 * 1024
            check(hashlib.sha256(binascii.a2b_base64(body)).digest()
                  == hashlib.sha256(pattern_bytes(size, 11)).digest(),
                  f"the 50 MiB file arrived changed ({len(body)} base64 octets)")
            growth = after["VmHWM"] - before["VmHWM"]
            print(f"   worker VmHWM {before['VmHWM']} kB before, {after['VmHWM']} kB after "
                  f"(+{growth} kB); VmRSS {before['VmRSS']} kB, then {after['VmRSS']} kB; "
                  f"queued in {queued:.1f} s, sent in {took:.1f} s ({len(raw)} octets)")
            check(growth < 4096, f"the worker's peak resident size grew by {growth} kB")
        step("a 50 MiB BLOB attachment: the worker's peak resident size grows by less than "
             "4 MiB while it sends it, and the file arrives whole", fifty_mebibytes)

        def run_once():
            run = subprocess.run([worker_bin, "--database", fb.dsn, "--config", conf, "--log",
                                  log, "--once"], env=fb.env, capture_output=True, text=True,
                                 timeout=60)
            check(run.returncode in (0, 1), f"--once exit {run.returncode}: {run.stdout}")

        def refusals():
            def attach(name, content_sql, extra=""):
                return fb.isql(
                    "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE ID BIGINT; BEGIN\n"
                    "  EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'b@example.com', "
                    "'refused', 'x') RETURNING_VALUES :ID;\n"
                    f"  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, {sql_text(name)}, {content_sql});\n"
                    f"{extra}END^\nSET TERM ; ^\nROLLBACK;\n", user="KORVALO_APP",
                    password="app-pw", check_errors=False)
            run = attach("Rechnung.PDF.exe", "'MZ'")
            check("KORVALO_ATTACHMENT_BLOCKED" in run.stderr
                  and "Attachment file type is blocked (exe): Rechnung.PDF.exe" in run.stderr,
                  f"blocked extension: {run.stderr!r}")
            fb.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '1000' "
                    "WHERE NAME = 'max_attachment_size';\nCOMMIT;\n")
            run = attach("big.bin", "LPAD('', 1001, 'x')")
            check("KORVALO_ATTACHMENT_TOO_LARGE" in run.stderr
                  and "Attachment of 1001 bytes is over max_attachment_size (1000)" in run.stderr,
                  f"over the limit: {run.stderr!r}")
            fb.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '10485760' "
                    "WHERE NAME = 'max_attachment_size';\nCOMMIT;\n")
            # Another transaction's mail takes no file.
            run = fb.isql("EXECUTE PROCEDURE KORVALO_ATTACH(1, 'late.csv', 'x');\n",
                          user="KORVALO_APP", password="app-pw", check_errors=False)
            check("KORVALO_ATTACH_NOT_ALLOWED" in run.stderr, f"other mail: {run.stderr!r}")
            for headers, error in (("'Bcc: x@example.com'", "Extra header field not allowed: Bcc"),
                                   ("'X-A: 1' || ASCII_CHAR(13) || ASCII_CHAR(10) || ' folded'",
                                    "Extra header field holds a line break")):
                run = fb.isql("EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'b@example.com', "
                              f"'s', 'b', NULL, NULL, NULL, NULL, NULL, {headers});\nROLLBACK;\n",
                              user="KORVALO_APP", password="app-pw", check_errors=False)
                check("KORVALO_HEADER_REFUSED" in run.stderr and error in run.stderr,
                      f"headers {headers}: {run.stderr!r}")
            # The encoded message over max_message_size: failed by the worker before DATA. The
            # file alone passes KORVALO_ATTACH's estimate (2886 octets encoded); with the
            # header and the text part the message does not.
            before = len(peer.files())
            fb.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '3000' "
                    "WHERE NAME = 'max_message_size';\nCOMMIT;\n")
            fb.isql("SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE ID BIGINT; BEGIN\n"
                    "  EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'b@example.com', "
                    "'too big', 'x') RETURNING_VALUES :ID;\n"
                    "  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, 'a.bin', LPAD('', 2100, 'x'));\n"
                    "END^\nSET TERM ; ^\nCOMMIT;\n", user="KORVALO_APP", password="app-pw")
            run_once()
            (row,) = rows("SUBJECT = 'too big'")
            check(re.fullmatch(r"not sent: the message is \d+ octets encoded, over "
                               r"max_message_size \(3000\)", row["LAST_ERROR"]),
                  f"LAST_ERROR {row['LAST_ERROR']!r}")
            check(len(peer.files()) == before, "the too-big row reached the server")
            fb.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '26214400' "
                    "WHERE NAME = 'max_message_size';\nCOMMIT;\n")
        step("a blocked extension, a file over max_attachment_size, another transaction's mail "
             "and a forbidden or folded header are refused at once; a message over "
             "max_message_size fails before DATA with the figure", refusals)

        def server_size():
            small = Peer(work, "small", spare_port)
            small.size_limit = 2000
            small.start()
            try:
                write_conf(spare_port)
                fb.isql("SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE ID BIGINT; BEGIN\n"
                        "  EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'b@example.com', "
                        "'over SIZE', 'x') RETURNING_VALUES :ID;\n"
                        "  EXECUTE PROCEDURE KORVALO_ATTACH(:ID, 'a.bin', LPAD('', 3000, 'x'));\n"
                        "END^\nSET TERM ; ^\nCOMMIT;\n", user="KORVALO_APP", password="app-pw")
                run_once()
                (row,) = rows("SUBJECT = 'over SIZE'")
                check(re.fullmatch(r"not sent: the message is \d+ octets encoded, over the "
                                   r"server's SIZE limit \(2000\)", row["LAST_ERROR"]),
                      f"LAST_ERROR {row['LAST_ERROR']!r}")
                check(small.files() == [], "the server was sent the message")
            finally:
                small.stop()
                write_conf(smtp_port)
        step("a server whose SIZE (RFC 1870) is smaller than the message: failed before MAIL "
             "FROM with the figure", server_size)

        def relays_and_quota():
            # [Korvalo] allows 5 recipients a day; [relay spare] is a second peer.
            spare = Peer(work, "spare", spare_port)
            spare.start()
            relay_conf = os.path.join(work, "relays.conf")
            with open(relay_conf, "w") as f:
                f.write(f"[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port={smtp_port}\nlog_level=4\n"
                        "smtp_username=\nsmtp_password=\nbcc=\nmax_recipients_per_day=5\n\n"
                        f"[relay spare]\nsmtp_host=127.0.0.1\nsmtp_port={spare_port}\n\n")

            def once():
                run = subprocess.run([worker_bin, "--database", fb.dsn, "--config", relay_conf,
                                      "--log", log, "--once"], env=fb.env, capture_output=True,
                                     text=True, timeout=60)
                check(run.returncode == 0, f"--once exit {run.returncode}: {run.stdout}")

            def quota_rows():
                out = fb.isql("SET LIST ON;\nSELECT SUBJECT, STATUS, ATTEMPTS, "
                              "COALESCE(RELAY_USED, '-') AS RU, COALESCE(LAST_ERROR, '-') AS E, "
                              "DATEDIFF(SECOND FROM CURRENT_TIMESTAMP TO NEXT_ATTEMPT_AT) AS DUE "
                              "FROM KORVALO_OUTBOX WHERE SUBJECT STARTING 'quota ' ORDER BY ID;\n")
                return [dict(zip(("subject", "status", "attempts", "relay", "error", "due"), r))
                        for r in re.findall(r"SUBJECT\s+(.+)\nSTATUS\s+(\w+)\nATTEMPTS\s+(\d+)\n"
                                            r"RU\s+(.+)\nE\s+(.+)\nDUE\s+(-?\d+)", out)]

            try:
                seen = len(peer.files())
                fb.isql("DELETE FROM KORVALO_OUTBOX;\nDELETE FROM KORVALO_RELAY_USAGE;\nCOMMIT;\n")
                # Queued by the user with EXECUTE only.
                fb.isql("".join(queue_sql("a@example.com", f"q{i}@example.com", f"quota {i}",
                                            "x") for i in range(8))
                        + "EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 's@example.com', "
                          "'quota spare', 'x', NULL, NULL, NULL, NULL, NULL, NULL, 'spare');\n"
                          "EXECUTE PROCEDURE KORVALO_QUEUE('a@example.com', 'n@example.com', "
                          "'quota nowhere', 'x', NULL, NULL, NULL, NULL, NULL, NULL, 'nowhere');\n"
                          "COMMIT;\n", user="KORVALO_APP", password="app-pw")
                once()
                got = quota_rows()
                sent = [r for r in got if r["subject"].startswith("quota ") and
                        r["subject"][6:].isdigit() and r["status"] == "sent"]
                waiting = [r for r in got if r["status"] == "queued"]
                check(len(sent) == 5 and all(r["relay"] == "[Korvalo]" for r in sent)
                      and len(waiting) == 3, f"after the first pass: {got}")
                # Due in the next window: when the first send is a day old, not an attempt.
                check(all(86340 <= int(r["due"]) <= 86400 and r["attempts"] == "0"
                          for r in waiting), f"waiting rows: {waiting}")
                (via_spare,) = [r for r in got if r["subject"] == "quota spare"]
                check(via_spare["status"] == "sent" and via_spare["relay"] == "spare"
                      and [m["Subject"] for m in spare.messages()] == ["quota spare"],
                      f"RELAY 'spare': {via_spare}")
                (unknown,) = [r for r in got if r["subject"] == "quota nowhere"]
                check(unknown["status"] == "failed" and unknown["error"] ==
                      'not sent: the relay "nowhere" is not configured: the configuration has '
                      'no [relay nowhere] group', f"RELAY 'nowhere': {unknown}")
                check(len(peer.files()) - seen == 5, f"{len(peer.files()) - seen} through [Korvalo]")
                status = subprocess.run([worker_bin, "--database", fb.dsn, "--config", relay_conf,
                                         "--status"], env=fb.env, capture_output=True, text=True,
                                        timeout=60)
                check("  [Korvalo]: 5 sent, 5 recipients; quota 5 recipients a day; last error "
                      "none\n" in status.stdout and "  spare: 1 sent, 1 recipients; quota none"
                      in status.stdout, f"--status: {status.stdout}")
                print("   " + status.stdout.strip().replace("\n", "\n   "))

                # A restarted worker with the three due at once: the table's count stops it.
                fb.isql("UPDATE KORVALO_OUTBOX SET NEXT_ATTEMPT_AT = CURRENT_TIMESTAMP "
                        "WHERE STATUS = 'queued';\nCOMMIT;\n")
                once()
                again = [r for r in quota_rows() if r["status"] == "queued"]
                check(len(peer.files()) - seen == 5 and len(again) == 3
                      and all(86000 <= int(r["due"]) <= 86400 for r in again),
                      f"after the restart: {again}, {len(peer.files()) - seen} sent")

                # A day later (the count moved back by a day), they go.
                fb.isql("UPDATE KORVALO_RELAY_USAGE SET SENT_AT = DATEADD(-1 DAY TO SENT_AT);\n"
                        "UPDATE KORVALO_OUTBOX SET NEXT_ATTEMPT_AT = CURRENT_TIMESTAMP "
                        "WHERE STATUS = 'queued';\nCOMMIT;\n")
                once()
                check(len(peer.files()) - seen == 8
                      and all(r["status"] != "queued" for r in quota_rows()),
                      f"a day later: {quota_rows()}")
            finally:
                spare.stop()
        step("relays: RELAY names a group (sent through it, RELAY_USED), an unknown one fails "
             "the row; max_recipients_per_day=5 and 8 rows: 5 go, 3 wait a day, a restarted "
             "worker sends none of them, they go once the count is a day old", relays_and_quota)

        def oauth2_token():
            # The XOAUTH2 peer of the unit tests (tests/support/tls_smtpd.py), in clear on
            # loopback; the token's files as korvalo-token writes them.
            events = os.path.join(work, "xoauth2-events")
            port_file = os.path.join(work, "xoauth2-port")
            xoauth2 = subprocess.Popen(
                [PYTHON, os.path.join(args.source, "tests/support/tls_smtpd.py"), "--host",
                 "127.0.0.1", "--port-file", port_file, "--maildir",
                 os.path.join(work, "xoauth2-mail"), "--events", events, "--mode", "plain",
                 "--mechs", "XOAUTH2", "--auth-in-clear", "--user", "sender@example.org",
                 "--token", "token-A"],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "peer.err"), "ab"))
            record(work, xoauth2)
            wait_for(lambda: os.path.exists(port_file), "the XOAUTH2 peer")
            token = os.path.join(work, "oauth2.token")

            def write(path, text):
                with open(path + ".tmp", "w") as f:
                    f.write(text)
                os.replace(path + ".tmp", path)

            def auths():
                if not os.path.exists(events):
                    return []
                return [line for line in open(events).read().splitlines() if "XOAUTH2" in line]

            write(token, "token-A\n")
            write(token + ".expires", f"{int(time.time()) + 30}\n")
            with open(conf, "w") as f:
                f.write(f"[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port={open(port_file).read()}\n"
                        "log_level=4\nsmtp_username=sender@example.org\nsmtp_password=\nbcc=\n"
                        f"smtp_oauth2_token_file={token}\n\n")
            w = start_worker(name="oauth2")
            try:
                fb.isql(queue_sql("sender@example.org", "to@example.org", "over xoauth2", "t")
                        + "COMMIT;\n")
                wait_for(lambda: int(rows("SUBJECT = 'over xoauth2'")[0]["ATTEMPTS"]) >= 1,
                         "a first attempt")
                row = rows("SUBJECT = 'over xoauth2'")[0]
                check(row["STATUS"] == "queued" and "expired at" in row["LAST_ERROR"]
                      and "is korvalo-token running?" in row["LAST_ERROR"], f"row {row}")
                check(auths() == [], f"AUTH tried with a token about to expire: {auths()}")
                check(any(level == "error" and "expired at" in t for level, _, t in event_log()),
                      "the expired token is not in the event log")
                # korvalo-token's refresh: the new expiry first, then the token.
                write(token + ".expires", f"{int(time.time()) + 3600}\n")
                write(token, "token-A\n")
                wait_for(lambda: rows("SUBJECT = 'over xoauth2'")[0]["STATUS"] == "sent",
                         "the row to be sent with the fresh token", limit=20)
                got = auths()
                check(len(got) == 1 and '"ok": true' in got[0] and "token-A" in got[0],
                      f"AUTH events {got}")
                stop_worker(w)
            finally:
                xoauth2.terminate()
                xoauth2.wait(timeout=30)
        step("AUTH XOAUTH2: a token whose FILE.expires is within 60 s is not offered, the row "
             "stays queued with the error; once the expiry is fresh, sent with that token",
             oauth2_token)

        def purges():
            # Rows and events 40 and 10 days old, each failed row with a file; a row queued 40
            # days ago and due tomorrow. The worker runs as the service login, on the main peer
            # again (a settings file not changed a moment ago: the worker would wait for it).
            write_conf(smtp_port)
            os.utime(conf, (time.time() - 10, time.time() - 10))
            def old(subject, status, column, days):
                return ("INSERT INTO KORVALO_OUTBOX (SENDER, RECIPIENTS, SUBJECT, STATUS, "
                        f"NEXT_ATTEMPT_AT, CREATED_AT{', ' + column if column else ''}) VALUES "
                        f"('a@example.com', 'x@example.com', '{subject}', '{status}', "
                        "DATEADD(1 DAY TO CURRENT_TIMESTAMP), "
                        f"DATEADD(-{days} DAY TO CURRENT_TIMESTAMP)"
                        f"{f', DATEADD(-{days} DAY TO CURRENT_TIMESTAMP)' if column else ''});\n")
            fb.isql("DELETE FROM KORVALO_OUTBOX;\nDELETE FROM KORVALO_EVENT_LOG;\n"
                    + old("sent 40", "sent", "SENT_AT", 40) + old("sent 10", "sent", "SENT_AT", 10)
                    + old("failed 40", "failed", "FAILED_AT", 40)
                    + old("failed 10", "failed", "FAILED_AT", 10)
                    + old("queued 40", "queued", None, 40)
                    + "INSERT INTO KORVALO_OUTBOX_ATTACHMENT (OUTBOX_ID, FILE_NAME, CONTENT, "
                    "CONTENT_SIZE) SELECT ID, SUBJECT || '.txt', 'x', 1 FROM KORVALO_OUTBOX "
                    "WHERE STATUS = 'failed';\n"
                    "INSERT INTO KORVALO_EVENT_LOG (LOGGED_AT, LEVEL, SOURCE, TEXT) VALUES "
                    "(DATEADD(-40 DAY TO CURRENT_TIMESTAMP), 'info', 'old', 'event 40');\n"
                    "INSERT INTO KORVALO_EVENT_LOG (LOGGED_AT, LEVEL, SOURCE, TEXT) VALUES "
                    "(DATEADD(-10 DAY TO CURRENT_TIMESTAMP), 'info', 'old', 'event 10');\n"
                    "COMMIT;\n")

            def left():
                out = fb.isql("SELECT 'R=' || SUBJECT FROM KORVALO_OUTBOX;\n"
                              "SELECT 'F=' || FILE_NAME FROM KORVALO_OUTBOX_ATTACHMENT;\n"
                              "SELECT 'E=' || TEXT FROM KORVALO_EVENT_LOG WHERE SOURCE = 'old';\n")
                return sorted(re.findall(r"([RFE]=\w+ \d+)", out))

            def once(*extra):
                run = subprocess.run([worker_bin, "--database", fb.dsn, "--config", conf, "--log",
                                      log, "--once", *extra],
                                     env=dict(fb.env, ISC_USER="KORVALO_SVC", ISC_PASSWORD="svc-pw"),
                                     capture_output=True, text=True, timeout=60)
                check(run.returncode == 0, f"--once {extra}: {run.returncode} {run.stderr}")
            everything = ["E=event 10", "E=event 40", "F=failed 10", "F=failed 40", "R=failed 10",
                          "R=failed 40", "R=queued 40", "R=sent 10", "R=sent 40"]
            check(left() == everything, f"before: {left()}")
            # The defaults: events after 30 days, rows never.
            once()
            check(left() == [e for e in everything if e != "E=event 40"], f"defaults: {left()}")
            once("--purge-after", "30", "--purge-failed-after", "30",
                 "--purge-event-log-after", "5")
            check(left() == ["F=failed 10", "R=failed 10", "R=queued 40", "R=sent 10"],
                  f"after the purges: {left()}")
            # The worker's own events of these runs are recent: kept.
            check(len(event_log("SOURCE <> 'old'")) >= 4, f"events: {event_log()}")
            # A login of an earlier set-up, without the event log's grants: the mail goes, the
            # log says once that the events cannot be written and that the purge was refused.
            fb.isql("REVOKE SELECT, INSERT, DELETE ON KORVALO_EVENT_LOG FROM USER KORVALO_SVC;\n"
                    + queue_sql("a@example.com", "x@example.com", "no grant", "x") + "COMMIT;\n")
            said = len(open(log, errors="replace").read())
            once()
            fb.isql("GRANT SELECT, INSERT, DELETE ON KORVALO_EVENT_LOG TO USER KORVALO_SVC;\n"
                    "COMMIT;\n")
            tail = open(log, errors="replace").read()[said:]
            check(rows("SUBJECT = 'no grant'")[0]["STATUS"] == "sent"
                  and tail.count("cannot write KORVALO_EVENT_LOG") == 1
                  and "cannot purge event(s) of the log" in tail, f"without the grants: {tail}")
        step("--purge-after deletes sent rows, --purge-failed-after failed ones with their files, "
             "--purge-event-log-after (default 30 days) events, each by its days and nothing "
             "else; the service login's grants suffice; without the event log's the mail goes",
             purges)
    except BaseException as e:  # noqa: B902
        kind = "" if isinstance(e, Failure) else f"{type(e).__name__}: "
        print(f"not ok {passed + 1} - {kind}{e}", flush=True)
        for name in ("server.out", "peer.err"):
            path = os.path.join(work, name)
            if os.path.exists(path) and os.path.getsize(path):
                print(f"--- {name}:\n" + open(path, errors="replace").read()[-3000:])
        if os.path.exists(log):
            print("--- worker log (tail):\n" + open(log, errors="replace").read()[-3000:])
        return 1
    finally:
        for w in workers:
            if w.poll() is None:
                w.kill()
                w.wait()
        peer.stop()
        fb.stop()
    print(f"outbox e2e: all {passed} steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
