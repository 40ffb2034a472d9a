"""An SMTP server for the outbox tests (aiosmtpd): stores every message it accepts as a file in
DIR (envelope lines first, then the message), and answers by the recipient's local part:
  reject*  550 5.1.1 for good
  busy*    452 4.5.3 on the first try, accepted later
  slow*    421 4.7.0 once per process (the whole session must back off)
Usage: smtp_peer.py PORT DIR [SIZE] [--delay SECONDS]
  SIZE     the limit named in EHLO (RFC 1870)
  --delay  wait that long after the dot before the final reply (a slow relay)
A message is stored when its final reply is given. While the file DIR.hold exists and holds a
number N, every final reply after the first N messages of this process waits until the file is
gone (at most 60 s): the test decides when such a send completes.
"""
import asyncio
import signal
import itertools
import os
import sys

from aiosmtpd.controller import Controller

counter = itertools.count()


class Handler:
    def __init__(self, directory, delay):
        self.directory = directory
        self.delay = delay
        self.hold = directory.rstrip("/") + ".hold"
        self.stored = 0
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

    def held(self):
        try:
            with open(self.hold) as f:
                return self.stored >= int(f.read().strip() or 0)
        except (OSError, ValueError):
            return False

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            await asyncio.sleep(self.delay)
        loop = asyncio.get_running_loop()
        until = loop.time() + 60
        while self.held() and loop.time() < until:
            await asyncio.sleep(0.02)
        self.stored += 1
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
    args = sys.argv[1:]
    delay = 0.0
    if "--delay" in args:
        at = args.index("--delay")
        delay = float(args[at + 1])
        del args[at:at + 2]
    port, directory = int(args[0]), args[1]
    size = {"data_size_limit": int(args[2])} if len(args) > 2 else {}
    os.makedirs(directory, exist_ok=True)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    controller = Controller(Handler(directory, delay), hostname="127.0.0.1", port=port, **size)
    controller.start()
    print("ready", flush=True)
    try:
        signal.sigwait({signal.SIGTERM, signal.SIGINT})
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
