"""An SMTP server for the outbox tests (aiosmtpd): stores every message it accepts as a file in
DIR (envelope lines first, then the message), and answers by the recipient's local part:
  reject*  550 5.1.1 for good
  busy*    452 4.5.3 on the first try, accepted later
  slow*    421 4.7.0 once per process (the whole session must back off)
Usage: smtp_peer.py PORT DIR [SIZE]   (SIZE: the limit named in EHLO, RFC 1870)
"""
import signal
import itertools
import os
import sys

from aiosmtpd.controller import Controller

counter = itertools.count()


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.tried = set()
        self.slowed = False

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0].lower()
        if local.startswith("reject"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if local.startswith("busy") and address not in self.tried:
            self.tried.add(address)
            return "452 4.5.3 Too many recipients, try again later"
        if local.startswith("slow") and not self.slowed:
            self.slowed = True
            return "421 4.7.0 Too many messages, slow down"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        name = os.path.join(self.directory, "%d.%06d.eml" % (os.getpid(), n))
        tmp = name + ".tmp"
        with open(tmp, "wb") as f:
            f.write(("X-MailFrom: %s\r\nX-RcptTo: %s\r\n" % (
                envelope.mail_from, ", ".join(envelope.rcpt_tos))).encode())
            f.write(envelope.original_content)
        os.rename(tmp, name)
        return "250 2.0.0 Ok: queued as Q%06d" % n


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    size = {"data_size_limit": int(sys.argv[3])} if len(sys.argv) > 3 else {}
    os.makedirs(directory, exist_ok=True)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    controller = Controller(Handler(directory), hostname="127.0.0.1", port=port, **size)
    controller.start()
    print("ready", flush=True)
    try:
        signal.sigwait({signal.SIGTERM, signal.SIGINT})
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
