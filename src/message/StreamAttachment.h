// An attachment whose content a stream gives at the moment it is written (a BLOB, a file,
// memory), so that no copy of it is kept while the message waits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "message/IdMessage.h"
#include "runtime/Streams.h"

namespace korvalo {

class StreamAttachment : public TIdAttachment {
  public:
    // Opens the content afresh; each call gives a stream positioned at its start whose Size()
    // is the content's length.
    using Opener = std::function<std::unique_ptr<TStream>()>;

    // Adds an attachment announced as `file_name` (any path components dropped) whose content
    // `open` gives, at the end of `parts`.
    static StreamAttachment* Create(TIdMessageParts& parts, std::string_view file_name,
                                    Opener open);

    const char* ClassName() const noexcept override { return "StreamAttachment"; }

    // A new stream of the content.
    std::unique_ptr<TStream> Open() const;
    // The content base64-encoded (RFC 2045 6.8) into `dest`, 76 characters and CR LF a line,
    // read from the stream block by block through the MIME part encoder.
    void EncodeContentTo(TStream& dest) const;

  protected:
    StreamAttachment(TIdMessageParts& parts, std::string_view file_name, Opener open);

  private:
    Opener open_;
};

// The length of `size` content bytes base64-encoded in lines of 76 characters and CR LF.
int64_t Base64LinesSize(int64_t size) noexcept;

}  // namespace korvalo
