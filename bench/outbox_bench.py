"""The outbox benchmark: drains N queued rows of KORVALO_OUTBOX (a private Firebird 3 server,
tests/outbox/fbprivate.py) to Postfix's smtp-sink with korvalo-outbox --once, and sends the same
messages without a database: SendMail's work once per message (a connection each) and the floor,
plain sockets over one connection with RSET between messages, without and with PIPELINING
(RFC 2920); and the database floor, the least database work of a drain (a claim and a "sent"
mark per row, 100 rows a statement) with no mail at all, on one attachment and on four and
eight at once. Every round runs every variant (in a rotated order) and the ratios are taken
within the round, so drift of this shared machine cancels; the medians are printed. The worker's
resident memory is sampled during each drain.

With --attachment MIB it measures one row with a file of that size instead: korvalo-outbox
--once reads the BLOB, encodes it and sends the mail to smtp-sink, against the floor
(korvalo-outbox-bench blob-floor), which reads the same BLOB from the database the least way and
sends the bytes the worker sent for it, captured once and already encoded, so the encoding and
the worker's bookkeeping count against it. Both are whole processes (start, attach, work,
detach), paired within rounds in alternating order. Memory: the worker's peak resident set
(VmHWM, sampled) with that file against a 1 MiB one, in the same round.

Usage (as root): outbox_bench.py --build BUILD --source TOP [--rows N] [--rounds R]
                                 [--only VARIANT,...] [--baseline OTHER_BUILD] [--attachment MIB]
--baseline adds another build's worker to every round (before/after a change, paired).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "outbox"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from fbprivate import PrivateFirebird, check, free_ports, record, wait_for  # noqa: E402
from e2e_common import PATTERN_DECLARATIONS, pattern_blob_psql  # noqa: E402


def sink_command(sink, port, pipelining):
    return [sink, "-u", "nobody"] + ([] if pipelining else ["-p"]) + [f"127.0.0.1:{port}", "256"]


def wait_port(port):
    import socket

    def answers():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    wait_for(answers, f"smtp-sink on {port}")


class RssSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.done = pid, [], False

    def run(self):
        while not self.done:
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.samples.append(int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.05)


def timed(argv, env=None, peak=False):
    """Runs a process to its end: wall time in seconds and, with `peak`, its peak resident set
    in KiB, VmHWM as last read before it ended (read every 2 ms; the child's own rusage would
    count the memory of this process before the exec)."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    hwm = [0]

    def sample():
        while p.poll() is None:
            try:
                with open(f"/proc/{p.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            hwm[0] = max(hwm[0], int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.002)
    sampler = threading.Thread(target=sample, daemon=True) if peak else None
    if sampler:
        sampler.start()
    err = p.stderr.read()
    p.wait()
    took = time.monotonic() - t0
    if sampler:
        sampler.join()
    check(p.returncode == 0, f"{os.path.basename(argv[0])} exit {p.returncode}: "
          f"{err.decode(errors='replace')[-2000:]}")
    return took, hwm[0]


def attachment_bench(args, fb, work, worker, client, procs):
    mib = args.attachment
    rounds = args.rounds or 9
    (port,) = free_ports(1)
    p = subprocess.Popen(sink_command(args.sink, port, True), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    procs.append(p)
    record(work, p)
    wait_port(port)
    log = os.path.join(work, "Korvalo.log")

    def conf_for(smtp_port):
        path = os.path.join(work, f"Korvalo-{smtp_port}.conf")
        with open(path, "w") as f:
            f.write(f"[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port={smtp_port}\n"
                    "smtp_username=\nsmtp_password=\nbcc=\n\n")
        # Not being written: the worker need not wait for it to be quiet.
        os.utime(path, (time.time() - 10, time.time() - 10))
        return path
    conf = conf_for(port)
    fb.isql("UPDATE KORVALO_SETTINGS SET \"VALUE\" = '1000000000' "
            "WHERE NAME IN ('max_attachment_size', 'max_message_size');\n"
            "CREATE TABLE BENCH_FILE (MIB INTEGER PRIMARY KEY, CONTENT BLOB SUB_TYPE BINARY);\n"
            "COMMIT;\n")
    for size in sorted({1, mib}):
        fb.isql("SET TERM ^ ;\nEXECUTE BLOCK AS\n" + PATTERN_DECLARATIONS +
                "  DECLARE B BLOB SUB_TYPE BINARY;\nBEGIN\n" +
                pattern_blob_psql("B", size << 20, size) +
                f"  INSERT INTO BENCH_FILE VALUES ({size}, :B);\nEND^\nSET TERM ; ^\nCOMMIT;\n",
                timeout=300)

    def queue(size):
        out = fb.isql("SET TERM ^ ;\nEXECUTE BLOCK RETURNS (QUEUED BIGINT) AS\nBEGIN\n"
                      "  EXECUTE PROCEDURE KORVALO_QUEUE('Reports <reports@example.com>', "
                      "'ann@example.com', 'report', 'The export is attached.') "
                      "RETURNING_VALUES :QUEUED;\n"
                      "  EXECUTE PROCEDURE KORVALO_ATTACH(:QUEUED, 'export.bin', "
                      f"(SELECT CONTENT FROM BENCH_FILE WHERE MIB = {size}));\n"
                      "  SUSPEND;\nEND^\nSET TERM ; ^\nCOMMIT;\n", timeout=120)
        return int(out.split()[-1])

    def run_worker(smtp_conf, row, peak=False):
        result = timed([worker, "--database", fb.dsn, "--config", smtp_conf, "--log", log,
                        "--once"], env=fb.env, peak=peak)
        out = fb.isql(f"SELECT 'S=' || STATUS FROM KORVALO_OUTBOX WHERE ID = {row};\n")
        check("S=sent" in out, f"row {row} not sent: {out.strip()}")
        return result

    def captured(name, send):
        # One session to the benchmark's capture server: what the client sent after DATA.
        out = os.path.join(work, name)
        cap = subprocess.Popen([client, "capture", out], stdout=subprocess.PIPE)
        procs.append(cap)
        record(work, cap)
        line = cap.stdout.readline().decode().split()
        check(len(line) == 2 and line[0] == "port", f"capture server said {line}")
        send(int(line[1]))
        check(cap.wait(timeout=120) == 0, "the capture server failed")
        return out

    row = queue(mib)
    wire = captured("worker.eml", lambda p: run_worker(conf_for(p), row))
    replay = captured("floor.eml", lambda p: timed(
        [client, "blob-floor", fb.dsn, str(row), wire, str(p)], env=fb.env))
    for suffix in ("", ".commands"):
        with open(wire + suffix, "rb") as a, open(replay + suffix, "rb") as b:
            check(a.read() == b.read(), f"the floor does not replay the worker's {suffix or 'data'}")
    wire_size = os.path.getsize(wire)
    print(f"{mib} MiB file: {wire_size} octets after DATA; the floor replays the worker's "
          "dialogue and bytes exactly", flush=True)

    times = {"worker": [], "floor": []}
    peaks = {"large": [], "small": []}
    for r in range(rounds):
        row = queue(mib)
        order = ["worker", "floor"] if r % 2 == 0 else ["floor", "worker"]
        for name in order:
            if name == "worker":
                took, _ = run_worker(conf, row)
            else:
                took, _ = timed([client, "blob-floor", fb.dsn, str(row), wire, str(port)],
                                env=fb.env)
            times[name].append(took)
        # The memory runs apart from the timed ones (the sampling takes a little of the time).
        peaks["large"].append(run_worker(conf, queue(mib), peak=True)[1])
        peaks["small"].append(run_worker(conf, queue(1), peak=True)[1])
        print(f"round {r + 1}: worker {times['worker'][-1] * 1000:.1f} ms, floor "
              f"{times['floor'][-1] * 1000:.1f} ms, ratio "
              f"{times['worker'][-1] / times['floor'][-1]:.2f}; peak RSS {peaks['large'][-1]} kB "
              f"({mib} MiB), {peaks['small'][-1]} kB (1 MiB)", flush=True)
    ratio = [w / f for w, f in zip(times["worker"], times["floor"])]
    growth = [a - b for a, b in zip(peaks["large"], peaks["small"])]
    med = statistics.median
    print(f"\n{mib} MiB file from the database to smtp-sink, {rounds} paired rounds, median "
          "(min-max):")
    print(f"  korvalo-outbox --once  {med(times['worker']) * 1000:8.1f} ms  "
          f"({min(times['worker']) * 1000:.1f}-{max(times['worker']) * 1000:.1f})")
    print(f"  floor                  {med(times['floor']) * 1000:8.1f} ms  "
          f"({min(times['floor']) * 1000:.1f}-{max(times['floor']) * 1000:.1f})")
    verdict = "ok" if med(ratio) <= 1.3 else "short"
    print(f"  worker / floor: median {med(ratio):.2f} ({min(ratio):.2f}-{max(ratio):.2f}); "
          f"target <= 1.3: {verdict}")
    flat = "ok" if med(growth) < 4096 else "short"
    print(f"  worker peak RSS: {med(peaks['large'])} kB with {mib} MiB, {med(peaks['small'])} kB "
          f"with 1 MiB; growth median {med(growth):+.0f} kB ({min(growth):+d} to "
          f"{max(growth):+d}); target < +4096 kB: {flat}")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--sink", default=shutil.which("smtp-sink") or "/usr/sbin/smtp-sink")
    parser.add_argument("--only", default="", help="comma-separated variants")
    parser.add_argument("--baseline", default="",
                        help="another build whose korvalo-outbox runs as the variants baseline-*")
    parser.add_argument("--attachment", type=int, default=0, metavar="MIB",
                        help="measure one row with a file of MIB MiB instead")
    args = parser.parse_args()
    worker = os.path.join(args.build, "korvalo-outbox")
    client = os.path.join(args.build, "bench", "korvalo-outbox-bench")
    for path in (worker, client, args.sink):
        check(os.access(path, os.X_OK), f"{path} missing")
    work = tempfile.mkdtemp(prefix="korvalo-outbox-bench.")
    fb = PrivateFirebird(work)
    procs = []
    try:
        fb.prepare()
        fb.start()
        fb.create_database()
        run = fb.isql_file(os.path.join(args.source, "sql", "outbox.sql"))
        check(run.returncode == 0 and not run.stderr.strip(), f"outbox.sql: {run.stderr}")
        if args.attachment:
            return attachment_bench(args, fb, work, worker, client, procs)
        args.rounds = args.rounds or 3
        ports = {}
        for pipelining in (False, True):
            (port,) = free_ports(1)
            p = subprocess.Popen(sink_command(args.sink, port, pipelining),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            record(work, p)
            wait_port(port)
            ports[pipelining] = port
        confs, log = {}, os.path.join(work, "Korvalo.log")
        for pipelining, port in ports.items():
            confs[pipelining] = os.path.join(work, f"Korvalo-{port}.conf")
            with open(confs[pipelining], "w") as f:
                f.write(f"[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port={port}\n"
                        "smtp_username=\nsmtp_password=\nbcc=\n\n")

        def queue_rows():
            fb.isql("DELETE FROM KORVALO_OUTBOX;\nCOMMIT;\nSET TERM ^ ;\nEXECUTE BLOCK AS\n"
                    "DECLARE I INTEGER = 0;\nDECLARE ID BIGINT;\nBEGIN\n"
                    f"  WHILE (I < {args.rows}) DO BEGIN\n"
                    "    EXECUTE PROCEDURE KORVALO_QUEUE('Bulk <bulk@example.com>', "
                    "'r' || :I || '@example.com', 'bulk ' || :I, 'row ' || :I) "
                    "RETURNING_VALUES :ID;\n    I = I + 1;\n  END\nEND^\nSET TERM ; ^\nCOMMIT;\n",
                    timeout=300)

        def sent_rows():
            out = fb.isql("SELECT COUNT(*) FROM KORVALO_OUTBOX WHERE STATUS = 'sent';\n")
            return int(out.split()[-1])

        memory = {}

        def run_worker(pipelining, binary=worker):
            queue_rows()
            t0 = time.monotonic()
            p = subprocess.Popen([binary, "--database", fb.dsn, "--config", confs[pipelining],
                                  "--log", log, "--once"], env=fb.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            sampler = RssSampler(p.pid)
            sampler.start()
            _, err = p.communicate(timeout=600)
            took = time.monotonic() - t0
            sampler.done = True
            sampler.join()
            check(p.returncode == 0, f"worker exit {p.returncode}: {err.decode()[-2000:]}")
            n = sent_rows()
            check(n == args.rows, f"{n} of {args.rows} rows sent")
            s = sampler.samples
            if s and binary == worker:
                memory.setdefault(pipelining, []).append(
                    (s[len(s) // 10], s[len(s) // 2], s[-1], max(s)))
            return took

        def run_database_floor(attachments=1):
            # The database work no worker can do without, at its least and with no mail: per
            # 100 queued rows one statement claims them (status, lease on the server's clock,
            # owner) and commits, then one marks them sent and commits; rows found by their IDs
            # (no walk of the due index), no fetch of their texts. With several attachments
            # each takes its own share of the rows, all at once.
            queue_rows()
            base = int(fb.isql("SELECT MIN(ID) FROM KORVALO_OUTBOX;\n").split()[-1])
            share = -(-args.rows // attachments)
            scripts = []
            for a in range(attachments):
                steps = ["SET TERM ^ ;\n"]
                end = min(base + (a + 1) * share, base + args.rows)
                for first in range(base + a * share, end, 100):
                    last = min(first + 99, end - 1)
                    steps.append(
                        "EXECUTE BLOCK AS DECLARE CID BIGINT; BEGIN FOR SELECT ID FROM"
                        f" KORVALO_OUTBOX WHERE ID BETWEEN {first} AND {last}"
                        " INTO :CID DO UPDATE KORVALO_OUTBOX SET STATUS = 'sending',"
                        " LEASE_UNTIL = DATEADD(900 SECOND TO CURRENT_TIMESTAMP),"
                        " LEASE_OWNER = 'floor' WHERE ID = :CID AND STATUS = 'queued'; END^\n"
                        "COMMIT^\n"
                        "EXECUTE BLOCK AS DECLARE CID BIGINT; BEGIN FOR SELECT ID FROM"
                        f" KORVALO_OUTBOX WHERE ID BETWEEN {first} AND {last} INTO :CID DO"
                        " UPDATE KORVALO_OUTBOX SET STATUS = 'sent', SENT_AT = CURRENT_TIMESTAMP,"
                        " LEASE_UNTIL = NULL, LEASE_OWNER = NULL"
                        " WHERE ID = :CID AND LEASE_OWNER = 'floor'; END^\n"
                        "COMMIT^\n")
                scripts.append("".join(steps))
            errors = []

            def one(script):
                try:
                    fb.isql(script, timeout=600)
                except Exception as e:  # reported below, after every attachment ended
                    errors.append(str(e))
            threads = [threading.Thread(target=one, args=(x,)) for x in scripts]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - t0
            check(not errors, f"database floor: {errors[:1]}")
            n = sent_rows()
            check(n == args.rows, f"database floor: {n} of {args.rows} rows sent")
            return took

        def run_client(*argv):
            t0 = time.monotonic()
            r = subprocess.run([client, *argv], capture_output=True, text=True, timeout=600)
            took = time.monotonic() - t0
            check(r.returncode == 0, f"{argv[0]}: {r.stderr.strip()}")
            return took

        variants = {
            "worker": lambda: run_worker(False),
            "worker-pipelining": lambda: run_worker(True),
            "floor": lambda: run_client("floor", str(ports[False]), str(args.rows)),
            "floor-pipelining": lambda: run_client("floor", str(ports[True]), str(args.rows),
                                                   "--pipelining"),
            "sendmail-per-message": lambda: run_client("sendmail", confs[False], log,
                                                       str(args.rows)),
            "database-floor": run_database_floor,
            "database-floor-4": lambda: run_database_floor(4),
            "database-floor-8": lambda: run_database_floor(8),
        }
        if args.baseline:
            base = os.path.join(args.baseline, "korvalo-outbox")
            check(os.access(base, os.X_OK), f"{base} missing")
            variants["baseline-worker"] = lambda: run_worker(False, base)
            variants["baseline-worker-pipelining"] = lambda: run_worker(True, base)
        if args.only:
            variants = {k: v for k, v in variants.items() if k in args.only.split(",")}
        names = list(variants)
        rates = {n: [] for n in names}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for n in order:
                rates[n].append(args.rows / variants[n]())
            print(f"round {r + 1}: " + ", ".join(f"{n} {rates[n][-1]:.0f}" for n in names),
                  flush=True)
        print(f"\n{args.rows} messages per run, {args.rounds} rounds; messages/s median (min-max)")
        for n in names:
            v = rates[n]
            print(f"  {n:22s} {statistics.median(v):8.0f}  ({min(v):.0f}-{max(v):.0f})")
        for a, b in (("worker", "floor"), ("worker-pipelining", "floor-pipelining"),
                     ("worker", "sendmail-per-message"), ("worker", "baseline-worker"),
                     ("worker-pipelining", "baseline-worker-pipelining"),
                     ("database-floor", "floor"), ("database-floor", "floor-pipelining"),
                     ("database-floor-4", "database-floor"), ("database-floor-8", "database-floor"),
                     ("database-floor-8", "floor-pipelining"),
                     ("worker-pipelining", "database-floor")):
            if a in rates and b in rates:
                ratio = [x / y for x, y in zip(rates[a], rates[b])]
                print(f"  {a} / {b}: median {statistics.median(ratio):.2f} "
                      f"(rounds: {', '.join(f'{x:.2f}' for x in ratio)})")
        for pipelining, rows in memory.items():
            name = "worker-pipelining" if pipelining else "worker"
            print(f"  {name} RSS kB at 10%/50%/end/max of each drain: "
                  + "; ".join("/".join(str(x) for x in m) for m in rows))
        return 0
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        fb.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
