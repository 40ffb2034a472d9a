#!/usr/bin/python3
r"""Decodes one message with Python's email package (policy default) and prints its MIME tree,
one record per line:
  FIELDS <names>   the top-level header field names in order, lower case, joined by ","
  HEADER <name>|<value>   decoded values of the fields a test asks about
  LEAF <path>|<type>|<disposition>|<filename>|<name>|<content-id>|<sha256>
                   one per leaf part, depth first; path is the multipart subtypes above it
                   ("/mixed/related/alternative"); filename from Content-Disposition (RFC 2231
                   decoded), name from Content-Type (RFC 2047 decoded); sha256 of the decoded
                   content, for text/* after CR LF -> LF and without trailing LF
  DEFECT <name>    every defect Python found
Usage: mime_tree.py IN OUT
"""
import email
import email.header
import email.policy
import email.utils
import hashlib
import sys

FIELDS = ('from', 'to', 'cc', 'bcc', 'reply-to', 'subject', 'importance', 'x-priority',
          'list-unsubscribe', 'list-unsubscribe-post', 'mime-version')


def digest(part):
    data = part.get_payload(decode=True) or b''
    if part.get_content_maintype() == 'text':
        data = data.replace(b'\r\n', b'\n').rstrip(b'\n')
    return hashlib.sha256(data).hexdigest()


def decoded_name(part):
    raw = part.get_param('name', header='content-type')
    if raw is None:
        return '-'
    raw = email.utils.collapse_rfc2231_value(raw)
    return str(email.header.make_header(email.header.decode_header(raw)))


def main(argv):
    msg = email.message_from_bytes(open(argv[1], 'rb').read(), policy=email.policy.default)
    out = ['FIELDS ' + ','.join(k.lower() for k in msg.keys())]
    for name in FIELDS:
        value = msg[name]
        if value is not None:
            out.append('HEADER %s|%s' % (name, str(value)))
    defects = list(msg.defects)

    def walk(part, path):
        defects.extend(part.defects)
        if part.is_multipart():
            for child in part.iter_parts():
                walk(child, path + '/' + part.get_content_subtype())
            return
        out.append('LEAF ' + '|'.join([
            path or '/', part.get_content_type(), part.get_content_disposition() or '-',
            part.get_filename() or '-', decoded_name(part), part['content-id'] or '-',
            digest(part)]))

    walk(msg, '')
    out.extend('DEFECT ' + type(d).__name__ for d in defects)
    with open(argv[2], 'w', encoding='utf-8') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main(sys.argv)
