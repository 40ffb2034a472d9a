"""An implicit-TLS SMTP peer that resets the connection (RST) right after its 354, while the
client is writing the message. usage: tls_reset_peer.py PORT_FILE CERT KEY"""
import os
import socket
import ssl
import struct
import sys

port_file, cert, key = sys.argv[1:4]
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
raw, _ = listener.accept()
tls = context.wrap_socket(raw, server_side=True)
lines = tls.makefile("rb")
tls.sendall(b"220 ready\r\n")
for line in lines:
    verb = line[:4].upper()
    if verb == b"EHLO":
        tls.sendall(b"250 hi\r\n")
    elif verb == b"DATA":
        tls.sendall(b"354 go\r\n")
        tls.recv(1024)
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()
        break
    else:
        tls.sendall(b"250 ok\r\n")
