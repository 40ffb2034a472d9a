// The token endpoint's answer.
#include "token/TokenAnswer.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace korvalo {

namespace {

// A field that is absent, null or of another type reads as empty, so callers cannot tell these
// cases from an empty string.
std::string Text(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Most endpoints send expires_in as a number (RFC 6749 5.1); some send it as a string.
int64_t Seconds(const nlohmann::json& object) {
    const auto it = object.find("expires_in");
    if (it == object.end()) return -1;
    if (it->is_number_unsigned() || it->is_number_integer()) {
        // An unsigned value beyond the int64_t range turns negative here and so ends as -1, as
        // zero does.
        const int64_t value = it->get<int64_t>();
        return value > 0 ? value : -1;
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // The bounds keep the cast within range and also turn away NaN; 3599.7 becomes 3599 and
        // 0.5 becomes -1.
        return value >= 1 && value < 1e12 ? static_cast<int64_t>(value) : -1;
    }
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole string must be digits: "3600" gives 3600, while "3600s", " 3600" and "" give
        // -1.
        if (error == std::errc() && end == text.data() + text.size() && value > 0) return value;
    }
    return -1;
}

}  // namespace

TokenAnswer ParseTokenAnswer(const std::string& body) {
    TokenAnswer answer;
    const nlohmann::json object = nlohmann::json::parse(body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return answer;
    // Set for error answers too; it tells that the body was an object, not that a token came.
    answer.Json = true;
    answer.AccessToken = Text(object, "access_token");
    answer.TokenType = Text(object, "token_type");
    answer.ExpiresIn = Seconds(object);
    answer.RefreshToken = Text(object, "refresh_token");
    answer.Error = Text(object, "error");
    answer.ErrorDescription = Text(object, "error_description");
    return answer;
}

std::string LogSafe(const std::string& text, size_t limit) {
    std::string safe = text.substr(0, limit);
    for (char& c : safe) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be blanked.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    // The dots come on top of the cut text: "abcdefg" with a limit of 5 gives "abcde...".
    if (text.size() > limit) safe += "...";
    return safe;
}

}  // namespace korvalo
