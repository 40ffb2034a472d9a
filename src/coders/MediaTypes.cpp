// The media type of a file name.
#include "coders/MediaTypes.h"

#include <fstream>
#include <sstream>

#include "runtime/Text.h"

namespace korvalo {

namespace {

// Finds the media type of a file name in a hash table keyed by lower-case extension. Construction
// fills the table from the built-in list, then lets well-formed lines of a mime.types file replace
// or add entries. A lookup cuts the extension from the name and falls back to kOctetStream when it
// is missing or unknown. Both the file loader and FileExtension lower-case what they handle, so
// the keys on both sides match.
constexpr char kSystemMimeTypes[] = "/etc/mime.types";

// The types a database mails most, for a machine without /etc/mime.types.
constexpr struct {
    // Must be lower case: the constructor stores it unchanged, while lookups ask for lower case,
    // so "PDF" here would never be found.
    const char* extension;
    const char* type;
} kBuiltIn[] = {
    {"7z", "application/x-7z-compressed"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
};

// RFC 2045 5.1 token: printable ASCII except blank and tspecials.
bool IsTokenChar(char c) noexcept {
    // Bytes from 128 up fail either way: they are negative where char is signed and above 127
    // where it is not.
    if (c <= 32 || c >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text)
        if (!IsTokenChar(c)) return false;
    return true;
}

}  // namespace

std::string FileExtension(std::string_view file_name) {
    const size_t slash = file_name.find_last_of('/');
    // The directory goes first, so that a dot in it is not taken for the extension: "a.d/readme"
    // gives "", and "dir/.profile" counts as a dot file.
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return {};
    return LowerCase(file_name.substr(dot + 1));
}

bool IsMediaType(std::string_view content_type) noexcept {
    for (char c : content_type) {
        const auto byte = static_cast<unsigned char>(c);
        // Covers the parameters too, which the token checks below never see, so a CR or LF after
        // the ";" is refused.
        if ((byte < 32 && c != '\t') || byte >= 127) return false;
    }
    const size_t semicolon = content_type.find(';');
    std::string_view type = content_type.substr(0, semicolon);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    const size_t slash = type.find('/');
    if (slash == std::string_view::npos) return false;
    // The split is at the first slash, so "a/b/c" fails on "b/c", and "text/" fails on its empty
    // subtype.
    return IsToken(type.substr(0, slash)) && IsToken(type.substr(slash + 1));
}

MediaTypes::MediaTypes() {
    for (const auto& entry : kBuiltIn) by_extension_[entry.extension] = entry.type;
}

MediaTypes::MediaTypes(const std::string& mime_types_path) : MediaTypes() {
    std::ifstream file(mime_types_path);
    // An extension listed under several types keeps the first (the file's preferred one).
    std::unordered_map<std::string, bool> from_file;
    std::string line;
    while (std::getline(file, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type;
        // Blank and comment-only lines yield no word and are skipped here, as is a type with
        // parameters attached.
        if (!(words >> type) || !IsMediaType(type) || type.find(';') != std::string::npos) continue;
        std::string extension;
        while (words >> extension) {
            extension = LowerCase(extension);
            // by_extension_ cannot tell a repeat, since it already holds built-in entries that the
            // file must override; from_file knows only this file's extensions.
            if (from_file.emplace(extension, true).second) by_extension_[extension] = type;
        }
    }
}

const MediaTypes& MediaTypes::System() {
    static const MediaTypes table(kSystemMimeTypes);
    return table;
}

std::string MediaTypes::ForFileName(std::string_view file_name) const {
    const std::string extension = FileExtension(file_name);
    if (extension.empty()) return kOctetStream;
    // find leaves the table unchanged for an unknown extension, where operator[] would insert one.
    const auto found = by_extension_.find(extension);
    return found == by_extension_.end() ? std::string(kOctetStream) : found->second;
}

}  // namespace korvalo
