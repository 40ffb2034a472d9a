"""What the end-to-end scenarios share: the failure they raise, free loopback ports and a bounded
wait for a condition."""
import socket
import time

WAIT = 30  # seconds; upper bound of every single wait


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def free_ports(count):
    """`count` distinct TCP ports on 127.0.0.1 that were free a moment ago."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_for(predicate, what, limit=WAIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise Failure(f"timed out after {limit} s waiting for {what}")
