// The token endpoint's HTTPS request.
#include "token/TokenEndpoint.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace korvalo {

namespace {

// curl_global_init is not thread-safe on every libcurl build; it runs once per process.
void InitializeCurl() {
    // Both EncodeForm and PostForm come through here before their first handle; call_once makes a
    // second thread wait until the first has finished the setup.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// What Receive needs to know of the transfer. It points into the HttpAnswer that PostForm fills,
// so both must live until the transfer ends.
struct Sink {
    std::string* body;
    size_t limit;
    bool too_large = false;
};

// libcurl calls this for each piece of the body, which need not end with a zero byte. A piece that
// would pass the limit is dropped whole: with a limit of 10 and 8 bytes held, a piece of 3 ends
// the transfer. Exactly 10 bytes still pass.
size_t Receive(char* data, size_t size, size_t count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink.body->size() + n > sink.limit) {
        sink.too_large = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    sink.body->append(data, n);
    return n;
}

// libcurl allocates the escaped text, so it must go back through curl_free; the string returned is
// a copy.
std::string Escape(CURL* curl, const std::string& text) {
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(curl, text.data(), static_cast<int>(text.size())), &curl_free);
    return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

std::string EncodeForm(const FormFields& fields) {
    InitializeCurl();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::string body;
    for (const auto& [name, value] : fields) {
        // Each pair adds at least its "=", so the body is empty only before the first one. The
        // fields {"a", "x y"} and {"b", "1&2"} give "a=x%20y&b=1%262".
        if (!body.empty()) body += '&';
        body += Escape(curl.get(), name) + "=" + Escape(curl.get(), value);
    }
    return body;
}

HttpAnswer PostForm(const std::string& url, const FormFields& fields, const HttpOptions& options) {
    InitializeCurl();
    HttpAnswer answer;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        answer.Error = "libcurl could not start a request";
        return answer;
    }
    CURL* c = curl.get();
    const std::string body = EncodeForm(fields);
    std::unique_ptr<curl_slist, ListDeleter> headers(
        curl_slist_append(nullptr, "Accept: application/json"));
    // The sink writes straight into the answer's body, so what arrived before a failure must be
    // cleared afterwards.
    Sink sink{&answer.Body, options.MaxAnswer};
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only HTTPS, also for a redirect (none is followed: FOLLOWLOCATION stays off).
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!options.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.CaFile.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so `body` must stay unchanged until the transfer is over.
    // The same holds for the header list and the error buffer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "korvalo-token");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.Budget.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.Budget.count()));
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Ends the transfer on an announced length above the cap; Receive counts the bytes for answers
    // that announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.MaxAnswer));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const CURLcode code = curl_easy_perform(c);
    // Read after a failure as well, so Status may be set although Transferred is false; it stays 0
    // when no response came.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Status);
    char* type = nullptr;
    // libcurl owns this text and frees it with the handle, so it is copied while the handle still
    // lives.
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        answer.ContentType = type;
    answer.TooLarge = sink.too_large || code == CURLE_FILESIZE_EXCEEDED;
    answer.TimedOut = code == CURLE_OPERATION_TIMEDOUT;
    // An HTTP error status such as 400 still counts as transferred: its body carries the
    // endpoint's error fields.
    if (code == CURLE_OK) {
        answer.Transferred = true;
    } else {
        // The buffer holds the more detailed text when libcurl wrote one; otherwise the general
        // text of the code serves.
        answer.Error = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
        answer.Body.clear();
    }
    return answer;
}

}  // namespace korvalo
