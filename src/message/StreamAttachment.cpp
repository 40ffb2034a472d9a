// An attachment read from a stream.
#include "message/StreamAttachment.h"

#include "coders/IdMessageCoderMIME.h"
#include "runtime/IdException.h"

namespace korvalo {

namespace {

// Builds message attachments whose bytes come from an opener callback instead of being held by the
// object. Create hands the new part to the collection and returns a plain pointer to it; Open runs
// the opener, and EncodeContentTo feeds that stream to the MIME encoder. Base64LinesSize works out
// the encoded length by arithmetic alone.
std::string_view LastPathComponent(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

StreamAttachment::StreamAttachment(TIdMessageParts& parts, std::string_view file_name, Opener open)
    : TIdAttachment(parts, LastPathComponent(file_name)), open_(std::move(open)) {
    SetSourcePath(std::string());
}

StreamAttachment* StreamAttachment::Create(TIdMessageParts& parts, std::string_view file_name,
                                           Opener open) {
    std::unique_ptr<StreamAttachment> part(new StreamAttachment(parts, file_name, std::move(open)));
    StreamAttachment* result = part.get();
    AddToCollection(parts, std::move(part));
    return result;
}

std::unique_ptr<TStream> StreamAttachment::Open() const {
    std::unique_ptr<TStream> stream = open_ ? open_() : nullptr;
    // A missing opener and one that returns null end alike here, so callers of Open get a stream
    // or an exception.
    if (!stream) throw EIdMessageException("Attachment has no content: " + FileName());
    return stream;
}

void StreamAttachment::EncodeContentTo(TStream& dest) const {
    std::unique_ptr<TStream> source = Open();
    TIdMessageEncoderMIME encoder;
    encoder.EncodeToStream(*source, dest);
}

int64_t Base64LinesSize(int64_t size) noexcept {
    if (size <= 0) return 0;
    constexpr int64_t kLineInput = 57;
    constexpr int64_t kLineOutput = 76 + 2;
    const int64_t full = size / kLineInput;
    const int64_t rest = size % kLineInput;
    // A short last line is padded to whole groups of four: 100 bytes give 78 for the full line
    // plus 60 + 2 for the other 43, so 140.
    return full * kLineOutput + (rest == 0 ? 0 : (rest + 2) / 3 * 4 + 2);
}

}  // namespace korvalo
