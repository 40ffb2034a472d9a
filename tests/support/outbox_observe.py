"""What the outbox scenarios use to watch the worker from outside: a strict reader of the
Prometheus text exposition format, a reader that polls the metrics file while the worker
writes it, and the event listener program of the build (korvalo-event-listener)."""
import math
import os
import queue
import re
import subprocess
import threading
import time

from e2e_common import Failure, check

_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
_LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
_VALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
_SAMPLE = re.compile(rf"({_NAME})(?:\{{((?:{_LABEL}={_VALUE})(?:,{_LABEL}={_VALUE})*,?)?\}})?"
                     r" (\S+)(?: (-?\d+))?")
_TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


def parse_exposition(text):
    """The samples of `text` as {(name, ((label, value), ...)): float}; raises Failure for
    anything the text format (version 0.0.4) does not allow, read strictly: a final line feed,
    no empty line, HELP and TYPE lines of a known type once per family and before its samples,
    samples of a family together after its TYPE, label values with only \\\\, \\" and \\n
    escapes, numbers Python reads as floats, no series twice."""
    check(text.endswith("\n"), f"metrics: no final line feed: {text[-80:]!r}")
    samples, typed, done, family = {}, {}, set(), None
    for line in text[:-1].split("\n"):
        check(line != "", "metrics: an empty line")
        if line.startswith("#"):
            m = re.fullmatch(rf"# (HELP|TYPE) ({_NAME}) (.*)", line)
            if not m:
                continue  # another comment
            kind, name, rest = m.groups()
            if kind == "TYPE":
                check(rest in _TYPES, f"metrics: unknown type in {line!r}")
                check(name not in typed, f"metrics: a second TYPE in {line!r}")
                check(name not in done, f"metrics: TYPE after the samples in {line!r}")
                typed[name] = rest
            if family and family != name:
                done.add(family)
            family = name
            continue
        m = _SAMPLE.fullmatch(line)
        check(m, f"metrics: not a sample: {line!r}")
        name, labels, value, _stamp = m.groups()
        check(name == family and name in typed, f"metrics: {line!r} outside its family")
        check(name not in done, f"metrics: {line!r} apart from its family")
        pairs = tuple(re.findall(rf"({_LABEL})=({_VALUE})", labels or ""))
        pairs = tuple((k, re.sub(r"\\(.)", lambda e: "\n" if e.group(1) == "n" else e.group(1),
                                 v[1:-1])) for k, v in pairs)
        check(len({k for k, _ in pairs}) == len(pairs), f"metrics: a label twice in {line!r}")
        try:
            number = float(value)
        except ValueError:
            raise Failure(f"metrics: not a number in {line!r}") from None
        check(value in ("NaN", "+Inf", "-Inf") or math.isfinite(number),
              f"metrics: {value!r} is not how the format writes numbers")
        key = (name, pairs)
        check(key not in samples, f"metrics: {line!r} twice")
        samples[key] = number
    return samples


def metric(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


class MetricsReader:
    """Reads the file again and again on a thread of its own while the worker replaces it,
    parsing every read strictly; `stop` returns (reads, the last samples)."""

    def __init__(self, path):
        self.path, self.reads, self.last, self.error = path, 0, None, None
        self.versions, self._text = 0, None  # distinct texts read one after the other
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                with open(self.path) as f:
                    text = f.read()
            except FileNotFoundError:
                time.sleep(0.005)
                continue
            try:
                self.last = parse_exposition(text)
                self.reads += 1
                if text != self._text:
                    self.versions, self._text = self.versions + 1, text
            except Failure as e:
                self.error = f"{e} (read {self.reads + 1})"
                return
            time.sleep(0.002)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        check(self.error is None, f"a read of the metrics file: {self.error}")
        return self.reads, self.last


class EventListener:
    """korvalo-event-listener on `dsn`: ready once the server has queued its interest; `next`
    gives (count, value of SQL at arrival) of each event, or None after `limit` seconds."""

    def __init__(self, build, dsn, env, event, sql, record=None):
        self.proc = subprocess.Popen([os.path.join(build, "korvalo-event-listener"), dsn, event,
                                      sql], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
        if record:
            record(self.proc)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self._line(15)
        check(first == "ready", f"event listener: {first!r} {self._stderr()}")
        self.event = event

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def _line(self, limit):
        try:
            return self.lines.get(timeout=limit)
        except queue.Empty:
            return None

    def _stderr(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read()

    def next(self, limit):
        line = self._line(limit)
        if line is None:
            check(self.proc.poll() is None, f"event listener ended: {self._stderr()}")
            return None
        name, count, value = line.split()
        check(name == self.event, f"event listener: {line!r}")
        return int(count), int(value)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
