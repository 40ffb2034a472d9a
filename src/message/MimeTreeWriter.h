// The nested MIME layout of a message with an HTML body, inline parts and attachments
// (RFC 2046 5.1, RFC 2387): text parts in a multipart/alternative, inline parts beside it in a
// multipart/related, attachments around both in a multipart/mixed.
#pragma once

#include <cstdint>
#include <string>

#include "message/IdMessage.h"
#include "runtime/Streams.h"

namespace korvalo {

// Writes the message text that follows DATA, before the SMTP dot rule (which the stream it
// writes into applies: TIdTCPStream on a connection). Parts are taken from the message:
// - TIdText parts: the first whose ContentType starts with "text/html" is the HTML body, the
//   first other one the plain text; each is written with its ContentType (the charset
//   parameter included) and quoted-printable (RFC 2045 6.7), line by line.
// - TIdAttachment parts (StreamAttachment included): base64 (RFC 2045 6.8). One whose
//   ExtraHeaders hold a Content-ID is an inline part of the HTML ("Content-Disposition:
//   inline", RFC 2183) when there is an HTML body, else an ordinary attachment.
// The file name goes out as RFC 2231 "filename*" with the RFC 2047 "name=" beside it, labelled
// with the text parts' charset (UTF-8 when there is none). The boundaries are the writer's
// "=_" ones, which base64 and quoted-printable text cannot hold (RFC 2045 6.7 writes "=" as
// "=3D"), one per level. A message of one text part and nothing else is that part alone.
class MimeTreeWriter {
  public:
    // The preamble and the boundaries: mixed (and any multipart at the top), related, and
    // alternative nested inside another multipart.
    static constexpr const char* kPreamble = "This is a multi-part message in MIME format";
    static constexpr const char* kTopBoundary = "=_NextPart_2rfkorvasadvnqw3nerasdf";
    static constexpr const char* kRelatedBoundary = "=_NextPart_2relrfksadvnqorvaw3nerasdf";
    static constexpr const char* kAlternativeBoundary = "=_NextPart_2altrfkorvasadvnqw3nerasdf";

    // `out` must outlive the writer.
    explicit MimeTreeWriter(TStream& out) : out_(out) {}
    MimeTreeWriter(const MimeTreeWriter&) = delete;
    MimeTreeWriter& operator=(const MimeTreeWriter&) = delete;

    // The header block of BuildHeaders with the top Content-Type of the layout (and
    // Content-Transfer-Encoding for a single part), an empty line, and unless `headers_only` the
    // body. Errors of the message, the encoders and the stream propagate; what was written
    // stays written.
    void WriteMessage(TIdMessage& message, bool headers_only = false);

    // The octets WriteMessage would write, counted without reading any content: each
    // StreamAttachment's stream is opened for its Size() only; a file attachment is measured by
    // its file's size. The SMTP dot rule's extra dots are not counted (RFC 1870 6 lets a
    // client's figure be an estimate).
    static int64_t MeasureMessage(TIdMessage& message);

  private:
    struct Layout;
    void Write(std::string_view text);
    void Flush();
    void WriteNode(const Layout& layout, int node, bool top);

    TStream& out_;
    std::string buffer_;
    // When set, attachments are counted, not encoded.
    int64_t* measure_ = nullptr;
    TIdMessage* message_ = nullptr;
};

}  // namespace korvalo
