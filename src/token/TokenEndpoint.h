// One request to an OAuth 2.0 token endpoint over HTTPS (libcurl): an
// application/x-www-form-urlencoded POST (RFC 6749 4.4.2, 6; RFC 7523 2.1) with certificate and
// host checks, a time budget, a cap on the answer's size, and the proxy of HTTPS_PROXY as
// libcurl takes it from the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace korvalo {

// The form fields in their order; the values are encoded here, never by the caller.
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    bool Transferred = false;  // an HTTP answer arrived whole; else Error says why not
    bool TimedOut = false;     // the budget ran out
    bool TooLarge = false;     // the answer passed the cap and was cut off
    long Status = 0;           // the HTTP status
    std::string ContentType;
    std::string Body;
    std::string Error;  // libcurl's text of a failed transfer
};

struct HttpOptions {
    std::chrono::milliseconds Budget{30000};  // the whole request, connect included
    std::string CaFile;                       // "": the system's store
    size_t MaxAnswer = 1024 * 1024;           // bytes; a token answer is a few KiB
};

// POSTs `fields` to `url` (https only: libcurl refuses any other scheme, and no redirect is
// followed). Never raises for a network or HTTP failure: the answer tells.
HttpAnswer PostForm(const std::string& url, const FormFields& fields, const HttpOptions& options);

// The form body, each name and value percent-encoded by libcurl.
std::string EncodeForm(const FormFields& fields);

}  // namespace korvalo
