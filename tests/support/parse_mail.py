#!/usr/bin/python3
r"""Parses one Internet message with Python's email package and prints its structure.

Usage: parse_mail.py [--json] [FILE]   (the message is read from stdin without FILE)

Default output is one record per line, for the C++ test helper (support/MailParser.h):
  BEGIN <content-type>          a message or part starts (its get_content_type())
  HEADER <name>\t<raw value>    every header field in order, value as received (folds kept)
  DECODED <name>\t<value>       the same value with RFC 2047 encoded words decoded (UTF-8)
  PARAM <name>\t<value>         a Content-Type parameter (boundary, charset, name, ...)
  FILENAME <value>              get_filename(), when there is one
  PREAMBLE <text> / EPILOGUE <text>  of a multipart
  BODY <bytes>                  a non-multipart payload after its transfer decoding
  RAW <text>                    the same payload as it stands in the message
  DEFECT <class name>           every defect the parser found
  END
Values are escaped: backslash, CR, LF, TAB as \\ \r \n \t, other bytes below 32 or above 126 as \xNN.
"""
import email
import email.header
import json
import sys


def escape(data):
    if isinstance(data, str):
        data = data.encode('utf-8', 'surrogateescape')
    out = []
    for b in data:
        if b == 0x5c:
            out.append('\\\\')
        elif b == 13:
            out.append('\\r')
        elif b == 10:
            out.append('\\n')
        elif b == 9:
            out.append('\\t')
        elif b < 32 or b > 126:
            out.append('\\x%02x' % b)
        else:
            out.append(chr(b))
    return ''.join(out)


def decoded(value):
    try:
        return str(email.header.make_header(email.header.decode_header(value)))
    except Exception:  # an undecodable word: keep the raw text
        return value


def as_dict(msg):
    node = {
        'content_type': msg.get_content_type(),
        'headers': [[k, v] for k, v in msg.items()],
        'decoded': [[k, decoded(v)] for k, v in msg.items()],
        'params': [[k, v] for k, v in (msg.get_params() or [])[1:]],
        'filename': msg.get_filename(),
        'defects': [type(d).__name__ for d in msg.defects],
    }
    if msg.is_multipart():
        node['preamble'] = msg.preamble
        node['epilogue'] = msg.epilogue
        node['parts'] = [as_dict(p) for p in msg.get_payload()]
    else:
        body = msg.get_payload(decode=True)
        node['body'] = (body or b'').decode('latin-1')
        raw = msg.get_payload(decode=False)
        node['raw'] = raw if isinstance(raw, str) else ''
    return node


def emit(node, out):
    out.append('BEGIN ' + escape(node['content_type']))
    for k, v in node['headers']:
        out.append('HEADER %s\t%s' % (escape(k), escape(v)))
    for k, v in node['decoded']:
        out.append('DECODED %s\t%s' % (escape(k), escape(v)))
    for k, v in node['params']:
        out.append('PARAM %s\t%s' % (escape(k), escape(v)))
    if node['filename'] is not None:
        out.append('FILENAME ' + escape(node['filename']))
    for d in node['defects']:
        out.append('DEFECT ' + d)
    if 'parts' in node:
        if node['preamble'] is not None:
            out.append('PREAMBLE ' + escape(node['preamble']))
        if node['epilogue'] is not None:
            out.append('EPILOGUE ' + escape(node['epilogue']))
        for p in node['parts']:
            emit(p, out)
    else:
        out.append('BODY ' + escape(node['body'].encode('latin-1')))
        out.append('RAW ' + escape(node['raw']))
    out.append('END')


def main(argv):
    as_json = '--json' in argv
    args = [a for a in argv if a != '--json']
    data = open(args[0], 'rb').read() if args else sys.stdin.buffer.read()
    node = as_dict(email.message_from_bytes(data))
    if as_json:
        json.dump(node, sys.stdout, indent=1)
        sys.stdout.write('\n')
    else:
        out = []
        emit(node, out)
        sys.stdout.write('\n'.join(out) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
