// The nested MIME layout.
#include "message/MimeTreeWriter.h"

#include <sys/stat.h>

#include <vector>

#include "coders/IdCoder.h"
#include "coders/IdCoderQuotedPrintable.h"
#include "coders/MediaTypes.h"
#include "coders/ParameterText.h"
#include "message/StreamAttachment.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// Writes a message as a tree of MIME parts, or counts the octets that would take. WriteMessage
// first sorts the message's parts into a Layout, then merges the root's content type into the
// message headers, and WriteNode walks the tree recursively. Output passes through Write, which
// either collects it in a buffer that Flush hands to the stream or, when measure_ is set, adds up
// lengths. Because both modes share this path, a change to the written text changes the measured
// size with it; attachment content is the exception and has its own branch for measuring.
constexpr size_t kFlushSize = 64 * 1024;
constexpr char kCRLF[] = "\r\n";

// The stream an attachment encoder writes into: the writer's buffer.
class WriterStream : public TStream {
  public:
    explicit WriterStream(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
    size_t Read(void*, size_t) override { return 0; }
    // Reports the full count as taken; a failure further down can only arrive as an exception from
    // the callback.
    size_t Write(const void* buffer, size_t count) override {
        write_(std::string_view(static_cast<const char*>(buffer), count));
        written_ += static_cast<int64_t>(count);
        return count;
    }
    // Nothing moves: this stream is append-only, and both the position and the size are the number
    // of bytes taken so far.
    int64_t Seek(int64_t, SeekOrigin) override { return written_; }
    int64_t Size() override { return written_; }

  private:
    std::function<void(std::string_view)> write_;
    int64_t written_ = 0;
};

bool IsHtmlPart(const TIdText& part) {
    const std::string type = LowerCase(Trim(part.ContentType()));
    // A prefix test, so that "text/html; charset=..." matches as well.
    return type.rfind("text/html", 0) == 0;
}

// The value of the charset parameter of a Content-Type, or empty.
std::string CharsetParameter(std::string_view content_type) {
    const std::string lower = LowerCase(content_type);
    const size_t at = lower.find("charset=");
    if (at == std::string::npos) return {};
    // The name is searched in the lower-cased copy but the value is cut from the original, which
    // keeps its letter case. The 8 is the length of "charset=".
    std::string_view value = content_type.substr(at + 8);
    if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
        // A missing closing quote makes find return npos, and the rest of the text is taken.
        return std::string(value.substr(0, value.find('"')));
    }
    return std::string(value.substr(0, value.find_first_of("; \t")));
}

std::string Multipart(std::string_view subtype, std::string_view boundary,
                      std::string_view root_type) {
    // Parameters are separated by "; " because WriteNode looks for exactly that to fold the field
    // over several lines.
    std::string type = "multipart/" + std::string(subtype) + ";";
    if (!root_type.empty()) type += " type=\"" + std::string(root_type) + "\";";
    return type + " boundary=\"" + std::string(boundary) + "\"";
}

}  // namespace

// The part tree of one message. Nodes sit in one vector and name their children by index; they
// point to the message's parts without owning them, so the message must outlive the layout.
struct MimeTreeWriter::Layout {
    enum Kind { kMultipart, kText, kBodyLines, kAttachment };
    struct Node {
        Kind kind;
        std::string content_type;  // for a multipart: with its parameters
        // Empty for everything but a multipart.
        std::string boundary;
        std::vector<int> children;
        // Null for a multipart and for body lines, which have no part object behind them.
        TIdMessagePart* part = nullptr;
        bool inline_part = false;
    };
    std::vector<Node> nodes;
    int root = -1;
    // The charset that file names are labelled with: that of the plain text, else of the HTML,
    // else UTF-8.
    std::string name_charset;

    // Indexes, not references: a reference into `nodes` would not survive the next Add.
    int Add(Node node) {
        nodes.push_back(std::move(node));
        return static_cast<int>(nodes.size()) - 1;
    }

    // Builds the tree from the inside out, with root moving to each new outer level. Plain text,
    // HTML, an image with a Content-ID and an ordinary PDF give alternative 0 (plain 1, HTML 2),
    // related 3 (0 and image 4) and mixed 5 (3 and PDF 6), with root 5.
    explicit Layout(TIdMessage& message) {
        TIdText* plain = nullptr;
        TIdText* html = nullptr;
        std::vector<TIdAttachment*> related;
        std::vector<TIdAttachment*> mixed;
        TIdMessageParts& parts = message.Parts();
        for (int32_t i = 0; i < parts.Count(); ++i) {
            if (auto* text = dynamic_cast<TIdText*>(parts.Items(i))) {
                TIdText*& slot = IsHtmlPart(*text) ? html : plain;
                // The first part of each kind wins; later text parts get no node.
                if (slot == nullptr) slot = text;
            }
        }
        // A second pass, because an attachment may stand before the HTML part in the list, and its
        // place depends on whether there is HTML.
        for (int32_t i = 0; i < parts.Count(); ++i) {
            auto* attachment = dynamic_cast<TIdAttachment*>(parts.Items(i));
            if (attachment == nullptr) continue;
            const bool has_cid = !attachment->ExtraHeaders().Values("Content-ID").empty();
            (has_cid && html != nullptr ? related : mixed).push_back(attachment);
        }
        for (TIdText* text : {plain, html}) {
            if (text != nullptr && name_charset.empty())
                name_charset = CharsetParameter(text->ContentType());
        }
        if (name_charset.empty()) name_charset = "UTF-8";

        const bool nested = !related.empty() || !mixed.empty();
        int text_node;
        if (plain != nullptr && html != nullptr) {
            // An alternative inside another multipart needs a boundary of its own, or a reader
            // would take its delimiter lines for those of the outer level.
            const char* boundary = nested ? kAlternativeBoundary : kTopBoundary;
            text_node = Add({kMultipart, Multipart("alternative", boundary, ""), boundary, {}});
            const int plain_node = Add({kText, "", "", {}, plain});
            const int html_node = Add({kText, "", "", {}, html});
            nodes[text_node].children = {plain_node, html_node};
        } else if (plain != nullptr || html != nullptr) {
            text_node = Add({kText, "", "", {}, plain != nullptr ? plain : html});
        } else {
            // Without text parts the message's own body lines stand in, so the tree has a text
            // node in every case.
            text_node = Add({kBodyLines, "", "", {}});
        }
        root = text_node;
        if (!related.empty()) {
            // RFC 2387 requires the type of the root part here. Related parts exist only when
            // there is HTML, so a text node that is not a multipart is the HTML itself.
            const std::string root_type =
                nodes[text_node].kind == kMultipart ? "multipart/alternative" : "text/html";
            const int node = Add({kMultipart,
                                  Multipart("related", kRelatedBoundary, root_type),
                                  kRelatedBoundary,
                                  {text_node}});
            for (TIdAttachment* part : related) {
                const int child = Add({kAttachment, "", "", {}, part, true});
                nodes[node].children.push_back(child);
            }
            root = node;
        }
        if (!mixed.empty()) {
            // The root at this point is the related node if there is one, else the text node.
            const int node =
                Add({kMultipart, Multipart("mixed", kTopBoundary, ""), kTopBoundary, {root}});
            for (TIdAttachment* part : mixed) {
                const int child = Add({kAttachment, "", "", {}, part, false});
                nodes[node].children.push_back(child);
            }
            root = node;
        }
    }
};

void MimeTreeWriter::Write(std::string_view text) {
    // When measuring, nothing reaches the buffer, so the later Flush has nothing to write.
    if (measure_ != nullptr) {
        *measure_ += static_cast<int64_t>(text.size());
        return;
    }
    buffer_.append(text);
    // Limits memory for large attachments: the buffer goes out once it holds 64 KiB, and a long
    // text may take it beyond that first.
    if (buffer_.size() >= kFlushSize) Flush();
}

void MimeTreeWriter::Flush() {
    if (buffer_.empty()) return;
    out_.WriteBuffer(buffer_.data(), buffer_.size());
    buffer_.clear();
}

namespace {

// The header lines of a leaf part, each ending in CR LF; the part's defaults stored into it.
std::string LeafHeaders(TIdMessagePart& part, bool inline_part, const std::string& name_charset) {
    std::string out;
    if (auto* text = dynamic_cast<TIdText*>(&part)) {
        // Stored in the part, not just printed, because WriteNode reads the transfer encoding
        // again to decide how to write the body.
        if (text->ContentType().empty()) text->SetContentType("text/plain");
        if (text->ContentTransfer().empty()) text->SetContentTransfer("quoted-printable");
        out += "Content-Type: " + text->ContentType() + kCRLF;
        out += "Content-Transfer-Encoding: " + text->ContentTransfer() + kCRLF;
    } else {
        auto& attachment = dynamic_cast<TIdAttachment&>(part);
        // Set whatever the part said before, since the header line below is fixed to base64.
        attachment.SetContentTransfer("base64");
        if (attachment.ContentType().empty())
            attachment.SetContentType(MediaTypes::System().ForFileName(attachment.FileName()));
        if (attachment.ContentDisposition().empty())
            attachment.SetContentDisposition(inline_part ? "inline" : "attachment");
        const std::string& name = attachment.FileName();
        out += "Content-Type: " + attachment.ContentType();
        if (!name.empty()) out += ";\r\n\t" + EncodedWordParameter("name", name, name_charset);
        out += kCRLF;
        out += "Content-Transfer-Encoding: base64\r\n";
        out += "Content-Disposition: " + attachment.ContentDisposition();
        if (!name.empty()) {
            // A name may come back in several sections, and each gets a folded line of its own.
            for (const std::string& section : ExtendedParameter("filename", name, name_charset))
                out += ";\r\n\t" + section;
        }
        out += kCRLF;
    }
    // The Content-ID of an inline part goes out here, among the extra headers.
    for (const std::string& line : part.ExtraHeaders()) out += line + kCRLF;
    return out;
}

std::string QuotedPrintableLines(const TStringList& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += TIdEncoder::EncodeWith<TIdEncoderQuotedPrintable>(line + kCRLF);
    return out;
}

}  // namespace

// Writes one node and everything below it. For the top node the header lines are left out, since
// WriteMessage has already put them into the message's header block.
void MimeTreeWriter::WriteNode(const Layout& layout, int index, bool top) {
    const Layout::Node& node = layout.nodes[static_cast<size_t>(index)];
    if (!top) {
        switch (node.kind) {
            case Layout::kMultipart:
                // Each parameter moves to a continuation line that starts with a tab.
                Write("Content-Type: " + ReplaceAll(node.content_type, "; ", ";\r\n\t") + kCRLF);
                break;
            case Layout::kBodyLines:
                Write("Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n");
                break;
            default:
                Write(LeafHeaders(*node.part, node.inline_part, layout.name_charset));
        }
        Write(kCRLF);
    }
    switch (node.kind) {
        case Layout::kMultipart:
            // Only the outermost multipart carries the preamble.
            if (top) {
                Write(kPreamble);
                Write("\r\n\r\n");
            }
            // RFC 2046 5.1.1: the CR LF in front of a boundary line belongs to it; every part's
            // content ends in one.
            for (int child : node.children) {
                Write("--" + node.boundary + kCRLF);
                WriteNode(layout, child, false);
            }
            Write("--" + node.boundary + "--" + kCRLF);
            break;
        case Layout::kBodyLines:
            for (const std::string& line : message_->Body()) Write(line + kCRLF);
            break;
        case Layout::kText: {
            auto& text = dynamic_cast<TIdText&>(*node.part);
            // A text part with another transfer encoding has its lines written as they stand, so
            // they must already suit that encoding.
            if (SameText(text.ContentTransfer(), "quoted-printable")) {
                Write(QuotedPrintableLines(text.Body()));
            } else {
                for (const std::string& line : text.Body()) Write(line + kCRLF);
            }
            break;
        }
        case Layout::kAttachment: {
            auto& attachment = dynamic_cast<TIdAttachment&>(*node.part);
            auto* streamed = dynamic_cast<StreamAttachment*>(&attachment);
            // The base64 length follows from the raw size alone, so no content is read or encoded.
            if (measure_ != nullptr) {
                int64_t size = 0;
                if (streamed != nullptr) {
                    size = streamed->Open()->Size();
                } else {
                    struct stat info {};
                    if (::stat(attachment.SourcePath().c_str(), &info) != 0)
                        throw EIdFileNotFound("File \"" + attachment.SourcePath() + "\" not found");
                    size = static_cast<int64_t>(info.st_size);
                }
                *measure_ += Base64LinesSize(size);
                break;
            }
            // Encoded bytes return through Write and so share the buffer, staying in order behind
            // the part's headers.
            WriterStream stream([this](std::string_view bytes) { Write(bytes); });
            if (streamed != nullptr) {
                streamed->EncodeContentTo(stream);
            } else {
                attachment.EncodeTo(stream);
            }
            break;
        }
    }
}

void MimeTreeWriter::WriteMessage(TIdMessage& message, bool headers_only) {
    // Set before the walk, because WriteNode takes the body lines from it.
    message_ = &message;
    const Layout layout(message);
    const Layout::Node& root = layout.nodes[static_cast<size_t>(layout.root)];
    std::unique_ptr<TIdHeaderList> headers = message.BuildHeaders();
    if (root.kind == Layout::kMultipart) {
        headers->SetValues("Content-Type", root.content_type);
        // The transfer encoding belongs to the single parts, each of which states its own.
        headers->SetValues("Content-Transfer-Encoding", "");
    } else {
        // One part alone: its own header lines are the message's (RFC 2045 5, 6).
        headers->SetValues("Content-Type", "");
        headers->SetValues("Content-Transfer-Encoding", "");
        std::string part_lines;
        if (root.kind == Layout::kText) {
            part_lines = LeafHeaders(*root.part, false, layout.name_charset);
        } else {
            part_lines = "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n";
        }
        // The list holds one line per entry, so a folded field is split and its continuation lines
        // follow as entries of their own.
        TStringList lines;
        lines.SetText(part_lines);
        for (const std::string& line : lines) headers->Add(line);
    }
    headers->SetValues("MIME-Version", "1.0");
    for (const std::string& line : *headers) Write(line + kCRLF);
    Write(kCRLF);
    if (!headers_only) WriteNode(layout, layout.root, true);
    // Sends what is still below the 64 KiB mark; without it the end of the message would stay in
    // the buffer.
    Flush();
}

int64_t MimeTreeWriter::MeasureMessage(TIdMessage& message) {
    // Only satisfies the constructor; with measure_ set no byte is written to it.
    TMemoryStream unused;
    MimeTreeWriter writer(unused);
    int64_t size = 0;
    writer.measure_ = &size;
    writer.WriteMessage(message);
    return size;
}

}  // namespace korvalo
