// The message writer.
#include "message/IdMessageClient.h"

#include "coders/IdCoder.h"
#include "coders/IdCoderQuotedPrintable.h"
#include "message/BodyText.h"
#include "message/IdMessage.h"
#include "message/IdTCPStream.h"
#include "message/MimeTreeWriter.h"
#include "runtime/StringList.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

constexpr const char* kEncodingText = "Encoding text";
constexpr const char* kEncodingAttachment = "Encoding attachment";
// Continuation lines of the part headers start with eight blanks (RFC 5322 2.2.3 folding).
constexpr const char* kParamIndent = "        ";

std::string LastPathComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void TIdMessageClient::WriteDataLine(const std::string& line) {
    if (FindLineBreak(line) != std::string::npos) {
        WriteLine(StuffDots(line));
        return;
    }
    // A line of one line: only its first byte can be a line-start dot. Built in one string,
    // it goes out as the one write WriteLine makes of it.
    data_line_.clear();
    if (!line.empty() && line[0] == '.') data_line_ += '.';
    data_line_ += line;
    data_line_ += "\r\n";
    WriteText(data_line_);
}

void TIdMessageClient::WriteDataLines(const TStringList& lines) {
    for (int32_t i = 0; i < lines.Count(); ++i) WriteDataLine(lines[i]);
}

void TIdMessageClient::WriteQuotedPrintable(const TStringList& lines) {
    // Each line is encoded with its line break, so the encoded text ends in CR LF itself; a
    // soft-broken piece that starts with "." is stuffed like any other line.
    for (int32_t i = 0; i < lines.Count(); ++i) {
        WriteText(StuffDots(TIdEncoder::EncodeWith<TIdEncoderQuotedPrintable>(lines[i] + "\r\n")));
    }
}

void TIdMessageClient::WriteBodyText(const TIdMessage& message, bool quoted_printable) {
    const BodyTextSink sink = [this](const char* bytes, size_t count) {
        WriteBytes(bytes, static_cast<int32_t>(count));
    };
    if (quoted_printable) {
        ::korvalo::WriteBodyTextQuotedPrintable(message.BodyText(), sink);
    } else {
        ::korvalo::WriteBodyText(message.BodyText(), sink);
    }
}

void TIdMessageClient::WriteMessage(TIdMessage& message, bool headers_only) {
    if (message.NoEncode()) {
        WriteDataLines(message.RawHeaders());
        WriteLine();
        if (!headers_only) WriteBodyLines(message);
        return;
    }
    if (message.NestedLayout()) {
        // The dot rule and the connection's buffering come from the stream.
        BeginWork(wmWrite, 0);
        try {
            TIdTCPStream stream(*this);
            MimeTreeWriter(stream).WriteMessage(message, headers_only);
        } catch (...) {
            EndWork(wmWrite);
            throw;
        }
        EndWork(wmWrite);
        return;
    }
    WriteHeader(message);
    WriteLine();
    if (!headers_only) WriteBody(message);
}

void TIdMessageClient::WriteHeader(TIdMessage& message) {
    // Each line as WriteDataLine writes it: a line break inside (a caller's raw or extra line)
    // gets the dot rule on every line, else only a leading "." is doubled (RFC 5321 4.5.2).
    header_block_.clear();
    header_line_ends_.clear();
    // Room for the block of a common message at once (it grows for a larger one).
    header_block_.reserve(1024);
    header_line_ends_.reserve(32);
    message.ForEachHeaderLine([this](std::string_view line) {
        if (FindLineBreak(line) != std::string::npos) {
            header_block_ += StuffDots(line);
        } else {
            if (!line.empty() && line[0] == '.') header_block_ += '.';
            header_block_ += line;
        }
        header_block_ += "\r\n";
        header_line_ends_.push_back(header_block_.size());
    });
    // A block that fits into the write buffer with what it holds leaves no differently in one
    // write than line by line (nothing is sent before the buffer is full); otherwise the lines
    // go one write each, as WriteDataLines sends them.
    const int32_t capacity = SendBufferSize();
    if (capacity > 0 && PendingWriteSize() + header_block_.size() < static_cast<size_t>(capacity)) {
        WriteText(header_block_);
        return;
    }
    size_t start = 0;
    for (const size_t end : header_line_ends_) {
        WriteBytes(header_block_.data() + start, static_cast<int32_t>(end - start));
        start = end;
    }
}

void TIdMessageClient::WriteBodyLines(TIdMessage& message) {
    if (message.HasBodyText()) {
        WriteBodyText(message, false);
    } else {
        WriteDataLines(message.Body());
    }
}

void TIdMessageClient::WriteTextPart(TIdText& part) {
    if (part.ContentType().empty()) part.SetContentType("text/plain");
    if (part.ContentTransfer().empty()) part.SetContentTransfer("quoted-printable");
    WriteDataLine("Content-Type: " + part.ContentType());
    WriteDataLine("Content-Transfer-Encoding: " + part.ContentTransfer());
    WriteDataLines(part.ExtraHeaders());
    WriteLine();
    if (SameText(part.ContentTransfer(), "quoted-printable")) {
        WriteQuotedPrintable(part.Body());
    } else {
        WriteDataLines(part.Body());
    }
    WriteLine();
}

// The text parts in index order, each behind a boundary line, then the closing boundary.
// Nested beside attachments, the section carries its own multipart/alternative header.
void TIdMessageClient::WriteTextSection(TIdMessage& message, const std::string& boundary,
                                        bool nested) {
    if (nested) {
        WriteLine("Content-Type: multipart/alternative; ");
        WriteLine(std::string(kParamIndent) + "boundary=\"" + boundary + "\"");
        WriteLine();
    } else {
        WriteLine(kPreamble);
        WriteLine();
    }
    TIdMessageParts& parts = message.Parts();
    for (int32_t i = 0; i < parts.Count(); ++i) {
        auto* text = dynamic_cast<TIdText*>(parts.Items(i));
        if (text == nullptr) continue;
        WriteLine("--" + boundary);
        ReportStatus(hsStatusText, {kEncodingText});
        WriteTextPart(*text);
        if (nested) WriteLine();
    }
    WriteLine("--" + boundary + "--");
}

void TIdMessageClient::WriteBody(TIdMessage& message) {
    const bool mime = message.Encoding() == meMIME;
    BeginWork(wmWrite, 0);
    try {
        TIdMessageParts& parts = message.Parts();
        if (parts.AttachmentCount() > 0) {
            std::string boundary;
            if (mime) {
                WriteLine(kPreamble);
                WriteLine();
                boundary = parts.RelatedAttachmentCount() > 0 ? kRelatedBoundary : kBoundary;
                WriteLine("--" + boundary);
            } else {
                WriteBodyLines(message);
                WriteLine();
            }
            // A single text part goes into the nested section as well, so the first section
            // always matches what a related Content-Type announces as its root type.
            if (parts.TextPartCount() > 0) {
                WriteTextSection(message, kAlternativeBoundary, true);
            } else if (mime) {
                WriteLine("Content-Type: text/plain");
                WriteLine("Content-Transfer-Encoding: 7bit");
                WriteLine();
                WriteBodyLines(message);
            }
            for (int32_t i = 0; i < parts.Count(); ++i) {
                auto* attachment = dynamic_cast<TIdAttachment*>(parts.Items(i));
                if (attachment == nullptr) continue;
                ReportStatus(hsStatusText, {kEncodingAttachment});
                if (mime) {
                    WriteLine();
                    WriteLine("--" + boundary);
                    if (attachment->ContentTransfer().empty())
                        attachment->SetContentTransfer("base64");
                    if (attachment->ContentDisposition().empty())
                        attachment->SetContentDisposition("attachment");
                    if (attachment->ContentTransfer() == "base64" &&
                        attachment->ContentType().empty())
                        attachment->SetContentType("application/octet-stream");
                    std::string name = LastPathComponent(attachment->FileName());
                    WriteDataLine("Content-Type: " + attachment->ContentType() + ";");
                    WriteDataLine(std::string(kParamIndent) + "name=\"" + name + "\"");
                    WriteDataLine("Content-Transfer-Encoding: " + attachment->ContentTransfer());
                    WriteDataLine("Content-Disposition: " + attachment->ContentDisposition() + ";");
                    WriteDataLine(std::string(kParamIndent) + "filename=\"" + name + "\"");
                    WriteDataLines(attachment->ExtraHeaders());
                    WriteLine();
                }
                {
                    TIdTCPStream stream(*this);
                    attachment->EncodeTo(stream);
                }
                WriteLine();
            }
            if (mime) WriteLine("--" + boundary + "--");
        } else if (parts.TextPartCount() > 0) {
            // One text part is laid out like several: the header announces
            // multipart/alternative for any number of text parts.
            WriteTextSection(message, kBoundary, false);
        } else {
            ReportStatus(hsStatusText, {kEncodingText});
            if (mime && SameText(message.ContentTransferEncoding(), "quoted-printable")) {
                // The body is what the header announces: quoted-printable (RFC 2045 6.7), each
                // line with its line break, so the soft breaks keep every line within 76.
                if (message.HasBodyText()) {
                    WriteBodyText(message, true);
                } else {
                    WriteQuotedPrintable(message.Body());
                }
            } else {
                WriteBodyLines(message);
            }
        }
    } catch (...) {
        EndWork(wmWrite);
        throw;
    }
    EndWork(wmWrite);
}

}  // namespace korvalo
