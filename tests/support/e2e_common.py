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


def pattern_bytes(size, seed):
    """The content pattern_blob_psql makes in the database: byte k is (k * 131 + seed) mod 256."""
    cycle = bytes((k * 131 + seed) % 256 for k in range(256))
    return (cycle * (size // 256 + 1))[:size]


# What an EXECUTE BLOCK using pattern_blob_psql declares once (the BLOB variables it sets are
# the caller's).
PATTERN_DECLARATIONS = ("  DECLARE K INTEGER;\n  DECLARE N INTEGER;\n"
                        "  DECLARE C VARCHAR(16384) CHARACTER SET OCTETS;\n"
                        "  DECLARE P BLOB SUB_TYPE BINARY;\n")


def pattern_blob_psql(var, size, seed):
    """PSQL statements setting the BLOB variable `var` to pattern_bytes(size, seed). A 16 KiB
    piece is doubled and the powers of two the piece count is made of are appended, so the server
    copies about twice the size, not once per piece (a concatenation copies the whole BLOB)."""
    return (f"  C = '';\n  K = 0;\n  WHILE (K < 256) DO BEGIN\n"
            f"    C = C || ASCII_CHAR(MOD(K * 131 + {seed}, 256));\n    K = K + 1;\n  END\n"
            "  C = C || C || C || C || C || C || C || C;\n"  # 2 KiB
            "  C = C || C || C || C || C || C || C || C;\n"  # 16 KiB
            f"  {var} = '';\n  P = C;\n  N = {size // 16384};\n"
            "  WHILE (N > 0) DO BEGIN\n"
            f"    IF (MOD(N, 2) = 1) THEN {var} = {var} || P;\n"
            "    N = N / 2;\n    IF (N > 0) THEN P = P || P;\n  END\n"
            f"  {var} = {var} || SUBSTRING(C FROM 1 FOR {size % 16384});\n")
