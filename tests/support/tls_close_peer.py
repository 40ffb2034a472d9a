"""A TLS SMTP peer (TLS from the first byte) that refuses every recipient, then reads until the
client goes and writes to RESULT_FILE how the TLS session ended: "close_notify" when the client
closed it properly before the socket (RFC 8446 6.1), "no close_notify" when the TCP connection
just ended.

usage: tls_close_peer.py PORT_FILE CERT KEY RESULT_FILE [REFUSED]

REFUSED: the command refused with a 5xx (RCPT by default; GREETING refuses the session, EHLO
refuses HELO too, DATA refuses the command); a "+" after it sends an unread reply line too.
"""
import socket
import ssl
import sys


def main():
    port_file, cert, key, result_file = sys.argv[1:5]
    refused = (sys.argv[5] if len(sys.argv) > 5 else "RCPT").encode()
    # "RCPT+": the refusal comes with a second reply line the client never reads (as the reply
    # to a QUIT it does not wait for), still unread when it closes.
    extra = refused.endswith(b"+")
    refused = refused.rstrip(b"+")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    raw, _ = listener.accept()
    raw.settimeout(10)
    conn = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
    replies = {b"EHLO": b"250 ok", b"HELO": b"250 ok", b"RSET": b"250 ok", b"MAIL": b"250 ok",
               b"RCPT": b"250 ok", b"DATA": b"354 go on", b"QUIT": b"221 bye"}
    replies[refused] = b"550 5.1.1 no such user"
    if refused == b"EHLO":
        replies[b"HELO"] = replies[refused]
    in_data = False
    conn.sendall(b"554 no service\r\n" if refused == b"GREETING" else b"220 ready\r\n")
    buffered = b""
    outcome = "no close_notify"
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                outcome = "close_notify"
                break
            buffered += data
            while b"\r\n" in buffered:
                line, buffered = buffered.split(b"\r\n", 1)
                if in_data:
                    if line == b".":
                        in_data = False
                        conn.sendall(b"550 5.1.1 no such user\r\n")
                    continue
                reply = replies.get(line[:4].upper(), b"500 what")
                in_data = reply.startswith(b"354")
                if extra and reply.startswith(b"550"):
                    reply += b"\r\n221 bye" + b"." * 3000
                conn.sendall(reply + b"\r\n")
    except ssl.SSLEOFError:
        outcome = "no close_notify"
    except Exception as e:  # noqa: BLE001 - the test shows what happened
        outcome = "error: %r" % (e,)
    with open(result_file, "w") as f:
        f.write(outcome)


main()
