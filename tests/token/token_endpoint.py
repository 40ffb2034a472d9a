"""An OAuth 2.0 token endpoint for tests: HTTPS on loopback with the test CA's certificate.

    token_endpoint.py --cert C --key K --port-file F --requests R [--refresh-token T]
                      [--jwt-public-key PEM]

The path of a request chooses the answer:
  /ok            200, expires_in as a number (?expires_in=N, default 3600)
  /ok-string     200, expires_in as a string
  /rotate        refresh-token grant: the one valid refresh token (--refresh-token at start)
                 is spent and a new one sent; a spent or unknown one gets invalid_grant
                 (?delay=S waits S seconds before answering)
  /jwt           JWT bearer grant: the assertion's RS256 signature is checked with the openssl
                 command line against --jwt-public-key; invalid_grant when it does not verify
  /invalid_client, /invalid_grant   the OAuth error answers of RFC 6749 5.2
  /500           always HTTP 500;  /500-once  a 500 for the first request, then a token
  /slow          answers after 5 s;  /huge  a 10 MB JSON answer;  /html  an HTML page
Every request is appended to the requests file as one JSON line: path, content type and the
form fields in order.
"""
import argparse
import base64
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--requests", required=True)
    p.add_argument("--refresh-token", default="refresh-0")
    p.add_argument("--jwt-public-key")
    a = p.parse_args()

    lock = threading.Lock()
    state = {"issued": 0, "refresh": a.refresh_token, "rotations": 0, "seen": set()}

    def verify_jwt(assertion):
        parts = assertion.split(".")
        if len(parts) != 3 or not a.jwt_public_key:
            return False, None, None
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "data")
            sig = os.path.join(d, "sig")
            with open(data, "wb") as f:
                f.write((parts[0] + "." + parts[1]).encode())
            with open(sig, "wb") as f:
                f.write(b64url_decode(parts[2]))
            r = subprocess.run(["/usr/bin/openssl", "dgst", "-sha256", "-verify",
                                a.jwt_public_key, "-signature", sig, data],
                               capture_output=True, timeout=20)
        return (r.returncode == 0, json.loads(b64url_decode(parts[0])),
                json.loads(b64url_decode(parts[1])))

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="application/json"):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def token(self, expires_in):
            with lock:
                state["issued"] += 1
                n = state["issued"]
            return {"access_token": "access-%d" % n, "token_type": "Bearer",
                    "expires_in": expires_in}

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length).decode()
            fields = urllib.parse.parse_qsl(raw, keep_blank_values=True)
            record = {"path": url.path, "content_type": self.headers.get("Content-Type"),
                      "fields": fields, "time": time.time()}
            form = dict(fields)
            path = url.path

            def save():
                with lock:
                    with open(a.requests, "a") as f:
                        f.write(json.dumps(record) + "\n")

            # Recorded on arrival (a slow answer is counted before it is sent); the JWT check's
            # outcome goes into its record.
            if path != "/jwt":
                save()
            expires = int(query.get("expires_in", "3600"))
            reply = None
            if path == "/ok":
                reply = (200, self.token(expires))
            elif path == "/ok-string":
                t = self.token(expires)
                t["expires_in"] = str(expires)
                reply = (200, t)
            elif path == "/rotate":
                time.sleep(float(query.get("delay", "0")))
                with lock:
                    ok = form.get("refresh_token") == state["refresh"]
                    if ok:
                        state["rotations"] += 1
                        state["refresh"] = "refresh-%d" % state["rotations"]
                        new_refresh = state["refresh"]
                if ok:
                    t = self.token(expires)
                    t["refresh_token"] = new_refresh
                    reply = (200, t)
                else:
                    reply = (400, {"error": "invalid_grant",
                                   "error_description": "the refresh token was spent"})
            elif path == "/jwt":
                valid, header, claims = verify_jwt(form.get("assertion", ""))
                record.update(jwt_valid=valid, jwt_header=header, jwt_claims=claims)
                save()
                reply = (200, self.token(expires)) if valid else (
                    400, {"error": "invalid_grant", "error_description": "Invalid JWT Signature."})
            elif path == "/invalid_client":
                reply = (401, {"error": "invalid_client",
                               "error_description": "AADSTS7000215: Invalid client secret provided."})
            elif path == "/invalid_grant":
                reply = (400, {"error": "invalid_grant",
                               "error_description": "Token has been expired or revoked."})
            elif path == "/500":
                reply = (500, b"Internal Server Error", "text/plain")
            elif path == "/500-once":
                with lock:
                    first = path not in state["seen"]
                    state["seen"].add(path)
                reply = (500, b"Internal Server Error", "text/plain") if first else (
                    200, self.token(expires))
            elif path == "/slow":
                time.sleep(5)
                reply = (200, self.token(expires))
            elif path == "/huge":
                blob = b'{"access_token":"' + b"x" * (10 * 1024 * 1024) + b'","expires_in":3600}'
                reply = (200, blob)
            elif path == "/html":
                reply = (200, b"<html><body>Sign in</body></html>", "text/html")
            else:
                reply = (404, {"error": "not_found"})
            self.answer(*reply)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(a.cert, a.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
