"""A TLS-capable aiosmtpd for tests: STARTTLS or implicit TLS, AUTH LOGIN/PLAIN/XOAUTH2.

Delivers into a Maildir and appends one JSON line per session event (AUTH tried, message
delivered) to an events file, so a test can see what the client did. Writes the port it listens
on to a file once it accepts connections.

usage: tls_smtpd.py --host H --port-file F --maildir D --events E
                    [--mode plain|starttls|tls] [--cert C --key K] [--mechs LOGIN,PLAIN,XOAUTH2]
                    [--auth-in-clear] [--user U --password P --token T]
"""
import argparse
import asyncio
import base64
import json
import ssl

from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

ALL_MECHS = ("LOGIN", "PLAIN", "XOAUTH2")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port-file", required=True)
    p.add_argument("--maildir", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--mode", default="starttls", choices=("plain", "starttls", "tls"))
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--mechs", default="LOGIN,PLAIN")
    p.add_argument("--auth-in-clear", action="store_true",
                   help="offer AUTH before STARTTLS (auth_require_tls=False)")
    p.add_argument("--user", default="user@example.org")
    p.add_argument("--password", default="secret")
    p.add_argument("--token", default="token-123",
                   help="the accepted XOAUTH2 token, or several separated by commas")
    a = p.parse_args()

    def event(**fields):
        with open(a.events, "a") as f:
            f.write(json.dumps(fields) + "\n")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == a.user.encode()
              and auth_data.password == a.password.encode())
        event(kind="auth", mech=mechanism, ok=ok, tls=session.ssl is not None or a.mode == "tls")
        # handled=False: aiosmtpd answers a refusal with its 535 (by default it sends nothing,
        # and the client would wait for a reply that never comes).
        return AuthResult(success=ok, handled=False)

    class Handler(Mailbox):
        async def auth_XOAUTH2(self, server, args):
            # The bearer form: base64 of "user=" U ^A "auth=Bearer " T ^A ^A.
            raw = base64.b64decode(args[1]) if len(args) > 1 else b""
            offered = None
            for token in a.token.split(","):
                if raw == ("user=%s\x01auth=Bearer %s\x01\x01" % (a.user, token)).encode():
                    offered = token
            ok = offered is not None
            event(kind="auth", mech="XOAUTH2", ok=ok, token=offered,
                  tls=server.session.ssl is not None or a.mode == "tls")
            if ok:
                return AuthResult(success=True, auth_data=raw)
            # Google's and Microsoft's refusal: an error challenge, the client sends an empty
            # line, then the final 535.
            await server.challenge_auth(
                json.dumps({"status": "401", "schemes": "bearer"}).encode(), encode_to_b64=True)
            return AuthResult(success=False, handled=False)

        async def handle_DATA(self, server, session, envelope):
            event(kind="data", helo=session.host_name, authenticated=bool(session.authenticated),
                  tls=session.ssl is not None or a.mode == "tls")
            return await super().handle_DATA(server, session, envelope)

    context = None
    if a.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)

        def server_name(sock, name, ctx):
            # RFC 6066 3: what the client sent as server name (None: no extension).
            event(kind="sni", name=name)

        context.sni_callback = server_name
    handler = Handler(a.maildir)
    wanted = [m.strip().upper() for m in a.mechs.split(",") if m.strip()]
    exclude = [m for m in ALL_MECHS if m not in wanted]

    def factory():
        kwargs = dict(authenticator=authenticator, auth_exclude_mechanism=exclude)
        if a.mode == "starttls":
            return SMTP(handler, tls_context=context, require_starttls=not a.auth_in_clear,
                        auth_require_tls=not a.auth_in_clear, **kwargs)
        return SMTP(handler, auth_require_tls=False, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host=a.host, port=0, ssl=context if a.mode == "tls" else None))
    port = server.sockets[0].getsockname()[1]
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(port))
    import os
    os.rename(a.port_file + ".tmp", a.port_file)
    loop.run_forever()


if __name__ == "__main__":
    main()
