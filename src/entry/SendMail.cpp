// The exported function of libKorvalo.so, as the database server calls it.
#include <cstdint>

#include "entry/EntryPoint.h"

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
