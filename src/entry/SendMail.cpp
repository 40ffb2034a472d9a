// The exported function of libKorvalo.so, as the database server calls it, and the one place
// where the call's C strings become a mail request.
#include <cstdint>
#include <string_view>
#include <utility>

#include "entry/EntryPoint.h"
#include "message/BodyText.h"

namespace korvalo {

namespace {

std::string CopyArgument(const char* text) { return text != nullptr ? std::string(text) : ""; }

}  // namespace

MailRequest RequestOfCall(const char* sender, const char* recipients, const char* subject,
                          const char* body) {
    MailRequest request;
    request.Sender = CopyArgument(sender);
    request.To = CopyArgument(recipients);
    request.Subject = CopyArgument(subject);
    request.Text = CopyArgument(body);
    return request;
}

int32_t SendMailWith(const TEntryPaths& paths, const char* sender, const char* recipients,
                     const char* subject, const char* body) noexcept {
    MailRequest request;
    try {
        // The body can be large: it is read where the caller holds it, for the whole call,
        // and its length comes from the scan that says what it needs.
        request = RequestOfCall(sender, recipients, subject, nullptr);
        if (body != nullptr) {
            const BodyTextScan scan = ScanBodyCString(body);
            request.BorrowedText = std::string_view(body, scan.Size);
            request.BorrowedTextFacts = scan.Facts;
        }
    } catch (...) {
        return ArgumentsFailed(paths);  // out of memory
    }
    return SendMailWith(paths, std::move(request));
}

}  // namespace korvalo

// C linkage and default visibility: the only symbol the library exports (see Korvalo.map).
extern "C" __attribute__((visibility("default"))) int SendMail(const char* sender,
                                                               const char* recipients,
                                                               const char* subject,
                                                               const char* body) noexcept {
    static_assert(sizeof(int) == sizeof(int32_t), "the result is a 32-bit integer");
    try {
        static const korvalo::TEntryPaths paths;  // "/etc/Korvalo.conf", "/var/log/Korvalo.log"
        return korvalo::SendMailWith(paths, sender, recipients, subject, body);
    } catch (...) {
        // Only the first call's copy of the two paths can fail (out of memory); it is retried
        // by the next call. Not even a log line can be written without them.
        return korvalo::kResultConfigurationFailed;
    }
}
