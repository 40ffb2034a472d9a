#!/usr/bin/perl
# Decodes one message with MIME-tools (MIME::Parser, Debian's libmime-tools-perl), a parser
# independent of Python's, and prints its leaf parts in the LEAF format of mime_tree.py:
#   LEAF <path>|<type>|<disposition>|<filename>|<name>|<content-id>|<sha256>
# Usage: mime_tree.pl IN OUT
use strict;
use warnings;
use Digest::SHA qw(sha256_hex);
use Encode qw(decode encode);
use MIME::Parser;
use MIME::Words qw(decode_mimewords);

my ($in, $out) = @ARGV;
my $parser = MIME::Parser->new;
$parser->output_to_core(1);
$parser->tmp_to_core(0);
$parser->decode_headers(0);
$parser->extract_nested_messages(0);
my $entity = $parser->parse_open($in) or die "cannot parse $in";

# RFC 2047 words to UTF-8 bytes.
sub words_to_utf8 {
    my ($text) = @_;
    return '-' unless defined $text && length $text;
    my $result = '';
    for my $piece (decode_mimewords($text)) {
        my ($bytes, $charset) = @$piece;
        $result .= defined $charset ? encode('UTF-8', decode($charset, $bytes)) : $bytes;
    }
    return $result;
}

my @lines;
sub walk {
    my ($e, $path) = @_;
    my $head = $e->head;
    if ($e->parts) {
        my (undef, $sub) = split m{/}, $head->mime_type;
        walk($_, "$path/$sub") for $e->parts;
        return;
    }
    my $data = $e->bodyhandle ? $e->bodyhandle->as_string : '';
    my $type = lc $head->mime_type;
    if ($type =~ m{^text/}) {
        $data =~ s/\r\n/\n/g;
        $data =~ s/\n+\z//;
    }
    my $disposition = $head->mime_attr('content-disposition');
    # RFC 2231: MIME::Field::ParamVal joins the sections and undoes the percent encoding.
    my $filename = $head->mime_attr('content-disposition.filename');
    my $name = $head->mime_attr('content-type.name');
    my $cid = $head->get('Content-ID');
    chomp $cid if defined $cid;
    $cid =~ s/^\s+|\s+$//g if defined $cid;
    push @lines, 'LEAF ' . join('|',
        $path eq '' ? '/' : $path, $type,
        defined $disposition && length $disposition ? lc $disposition : '-',
        words_to_utf8($filename),
        words_to_utf8($name), defined $cid && length $cid ? $cid : '-', sha256_hex($data));
}
walk($entity, '');
open my $fh, '>', $out or die "cannot write $out";
print $fh join("\n", @lines), "\n";
close $fh;
