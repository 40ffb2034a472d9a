#!/usr/bin/python3
r"""Decodes one delivered message with Python's email package, policy default (or SMTPUTF8),
and prints what a mail reader shows, one record per line:
  SUBJECT <text>      the Subject field, encoded words decoded
  FROM_NAME <text>    the display name of the first From address
  FROM_ADDR <text>    its address (local@domain)
  TO <text>           the addr-specs of To, joined by ", "
  MAIL_FROM <text>    the X-MailFrom field the Maildir handler adds (the envelope sender)
  CHARSET <text>      the charset parameter of Content-Type ("" when absent)
  BODY <text>         the body as text (get_content(): transfer encoding and charset decoded)
  DEFECT <name>       every defect found in the header fields or the body
Text is UTF-8 with backslash, CR, LF, TAB written \\ \r \n \t and other bytes outside 32..126 as
\xNN.

Usage: decode_mail.py [--smtputf8] [FILE]   (the message is read from stdin without FILE)
"""
import email
import email.policy
import os
import sys

# The record escaping of the message parser beside the other test helpers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from parse_mail import escape  # noqa: E402


def main(argv):
    policy = email.policy.SMTPUTF8 if '--smtputf8' in argv else email.policy.default
    paths = [a for a in argv if not a.startswith('--')]
    data = open(paths[0], 'rb').read() if paths else sys.stdin.buffer.read()
    if policy is email.policy.SMTPUTF8:
        # RFC 6532: the whole message is UTF-8 text; parsed from bytes, Python would take its
        # header fields for ASCII with undecodable bytes.
        msg = email.message_from_string(data.decode('utf-8'), policy=policy)
    else:
        msg = email.message_from_bytes(data, policy=policy)
    out = []
    defects = list(msg.defects)
    subject = msg['subject']
    out.append('SUBJECT ' + escape(str(subject) if subject is not None else ''))
    if subject is not None:
        defects += subject.defects
    sender = msg['from']
    if sender is not None and sender.addresses:
        out.append('FROM_NAME ' + escape(sender.addresses[0].display_name))
        out.append('FROM_ADDR ' + escape(sender.addresses[0].addr_spec))
        defects += sender.defects
    to = msg['to']
    if to is not None:
        out.append('TO ' + escape(', '.join(a.addr_spec for a in to.addresses)))
        defects += to.defects
    mail_from = msg['x-mailfrom']
    out.append('MAIL_FROM ' + escape(str(mail_from) if mail_from is not None else ''))
    out.append('CHARSET ' + escape(msg.get_param('charset', '') or ''))
    out.append('BODY ' + escape(msg.get_content()))
    for d in defects:
        out.append('DEFECT ' + type(d).__name__)
    sys.stdout.write('\n'.join(out) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
