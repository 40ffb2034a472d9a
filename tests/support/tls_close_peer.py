"""A TLS SMTP peer that refuses one step, then reads until the client goes and writes to
RESULT_FILE how the TLS session ended: "close_notify" when the client closed it properly before
the socket (RFC 8446 6.1), "no close_notify" when the TCP connection just ended.

usage: tls_close_peer.py PORT_FILE CERT KEY RESULT_FILE [MODE]

MODE: [starttls:]STEP[+|~|-]
  starttls:  the session starts plain and the client upgrades with STARTTLS (RFC 3207); without
             it TLS starts with the first byte.
  STEP       the command refused with a 5xx (RCPT by default; GREETING refuses the session, EHLO
             refuses HELO too, DATA refuses the command).
  +          the refusal comes with a second reply line the client never reads (as the reply to a
             QUIT it does not wait for), still unread when it closes.
  ~          instead of a reply the peer ends the TLS session itself (its close_notify) and
             waits for the client's.
  -          no reply at all: the client's time runs out.
"""
import os
import socket
import ssl
import sys


def main():
    port_file, cert, key, result_file = sys.argv[1:5]
    mode = sys.argv[5] if len(sys.argv) > 5 else "RCPT"
    starttls = mode.startswith("starttls:")
    mode = mode[len("starttls:"):] if starttls else mode
    ending = mode[-1] if mode[-1] in "+~-" else ""
    refused = (mode[:-1] if ending else mode).encode()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # Python ignores a TCP end without close_notify by default; here it is what is looked for.
    context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    raw, _ = listener.accept()
    raw.settimeout(10)
    conn = raw if starttls else context.wrap_socket(raw, server_side=True,
                                                    suppress_ragged_eofs=False)
    replies = {b"EHLO": b"250 ok", b"HELO": b"250 ok", b"RSET": b"250 ok", b"MAIL": b"250 ok",
               b"RCPT": b"250 ok", b"DATA": b"354 go on", b"QUIT": b"221 bye"}
    refusal = b"550 5.1.1 no such user"
    in_data = False

    def refuse():
        """The refusal as MODE says; False when the session is over."""
        if ending == "~":
            conn.unwrap()  # our close_notify, then the client's is awaited
            return False
        if ending == "-":
            return True
        reply = refusal
        if ending == "+":
            reply += b"\r\n221 bye" + b"." * 3000
        conn.sendall(reply + b"\r\n")
        return True

    outcome = "no close_notify"
    try:
        if refused == b"GREETING":
            if not refuse():
                outcome = "close_notify"
                raise StopIteration
        else:
            conn.sendall(b"220 ready\r\n")
        buffered = b""
        while True:
            data = conn.recv(4096)
            if not data:
                outcome = "close_notify" if isinstance(conn, ssl.SSLSocket) else "plain close"
                break
            buffered += data
            while b"\r\n" in buffered:
                line, buffered = buffered.split(b"\r\n", 1)
                if in_data:
                    if line == b".":
                        in_data = False
                        conn.sendall(b"550 5.1.1 no such user\r\n")
                    continue
                verb = line[:4].upper()
                if starttls and verb == b"EHLO" and not isinstance(conn, ssl.SSLSocket):
                    conn.sendall(b"250-ok\r\n250 STARTTLS\r\n")
                    continue
                if starttls and verb == b"STAR":
                    conn.sendall(b"220 go ahead\r\n")
                    conn = context.wrap_socket(raw, server_side=True,
                                               suppress_ragged_eofs=False)
                    buffered = b""
                    break
                # EHLO refused: HELO too.
                if verb == refused or (refused == b"EHLO" and verb == b"HELO"):
                    if not refuse():
                        outcome = "close_notify"
                        raise StopIteration
                    continue
                reply = replies.get(verb, b"500 what")
                in_data = reply.startswith(b"354")
                conn.sendall(reply + b"\r\n")
    except StopIteration:
        pass
    except ssl.SSLError as e:
        # OpenSSL's "unexpected eof while reading": the TCP connection ended without it.
        outcome = "no close_notify" if "UNEXPECTED_EOF" in str(e) or isinstance(
            e, ssl.SSLEOFError) else "error: %r" % (e,)
    except Exception as e:  # noqa: BLE001 - the test shows what happened
        outcome = "error: %r" % (e,)
    with open(result_file, "w") as f:
        f.write(outcome)


main()
