// The message writer: turns a message into the text an SMTP client sends after DATA (RFC 5322
// header block, empty line, body), in a fixed MIME layout (RFC 2045, 2046) when it has parts.
#pragma once

#include <string>
#include <vector>

#include "transport/IdTCPClient.h"

namespace korvalo {

class TIdMessage;
class TIdText;
class TStringList;

class TIdMessageClient : public TIdTCPClient {
  public:
    // Texts of the layout. The first two boundaries are the ones the message's top-level
    // Content-Type announces; the third is announced inside the body only.
    static constexpr const char* kPreamble = "This is a multi-part message in MIME format";
    static constexpr const char* kBoundary = "=_NextPart_2rfkorvasadvnqw3nerasdf";
    static constexpr const char* kRelatedBoundary = "=_NextPart_2relrfksadvnqorvaw3nerasdf";
    static constexpr const char* kAlternativeBoundary = "=_NextPart_2altrfkorvasadvnqw3nerasdf";

    explicit TIdMessageClient(TComponent* owner = nullptr) : TIdTCPClient(owner) {}

    // The body: plain lines (quoted-printable encoded when the message's
    // ContentTransferEncoding says so), or the MIME layout the part counts of the last BuildHeaders
    // select; so it runs only after WriteHeader. Bracketed by BeginWork/EndWork (wmWrite).
    virtual void WriteBody(TIdMessage& message);
    // The header block the message builds, one line per entry.
    virtual void WriteHeader(TIdMessage& message);
    // The message's Body lines.
    virtual void WriteBodyLines(TIdMessage& message);
    // Header, empty line and (unless `headers_only`) body; with NoEncode the message's
    // RawHeaders and Body unchanged. The terminating "." is the caller's.
    virtual void WriteMessage(TIdMessage& message, bool headers_only = false);

  protected:
    // One text part: its defaults stored, its two header lines, its extra headers, an empty
    // line, the body (quoted-printable encoded unless another transfer is set), an empty line.
    void WriteTextPart(TIdText& part);

  private:
    // Every line that leaves through these has a leading "." doubled (RFC 5321 4.5.2).
    void WriteDataLine(const std::string& line);
    void WriteDataLines(const TStringList& lines);
    // The lines quoted-printable encoded (RFC 2045 6.7), with the same line transparency.
    void WriteQuotedPrintable(const TStringList& lines);
    void WriteTextSection(TIdMessage& message, const std::string& boundary, bool nested);
    // A body held as one text (TIdMessage::SetBodyText), in one pass and large writes: the
    // same bytes as its lines through WriteDataLines or WriteQuotedPrintable.
    void WriteBodyText(const TIdMessage& message, bool quoted_printable);

    // The space a data line is built in, kept from line to line (no allocation per line).
    std::string data_line_;
    // The header block as WriteHeader lays it out, and where each of its lines ends.
    std::string header_block_;
    std::vector<size_t> header_line_ends_;
};

}  // namespace korvalo
