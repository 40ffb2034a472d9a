// The media type (RFC 2046) of a file from its name's extension: the system's /etc/mime.types
// when it is there, else a table of the types a database sends most.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace korvalo {

// What an attachment without a known extension is sent as (RFC 2046 4.5.1).
inline constexpr char kOctetStream[] = "application/octet-stream";

// The last extension of a file name, in lower case, without the dot: "tar.GZ" gives "gz";
// a name without a dot, or ending in one, or a dot file such as ".profile", gives "".
std::string FileExtension(std::string_view file_name);

// True for a media type "type/subtype" made of RFC 2045 tokens, optionally followed by
// parameters (";" and more), with no control byte and no 8-bit byte anywhere.
bool IsMediaType(std::string_view content_type) noexcept;

class MediaTypes {
  public:
    // The built-in table only.
    MediaTypes();
    // The entries of a mime.types file ("type/subtype ext ext ...", "#" comments) over the
    // built-in table; a file that cannot be read leaves the built-in table alone.
    explicit MediaTypes(const std::string& mime_types_path);

    // The table of this system: /etc/mime.types over the built-in one, read once per process
    // (thread-safe).
    static const MediaTypes& System();

    // The type of the file name's last extension (compared without regard to case), or
    // kOctetStream.
    std::string ForFileName(std::string_view file_name) const;

    size_t Size() const noexcept { return by_extension_.size(); }

  private:
    std::unordered_map<std::string, std::string> by_extension_;
};

}  // namespace korvalo
