// The frame of one SendMail call: run the configuration step, run the mail job on the call's
// request, and turn every failure into a log line and a result code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "entry/Configuration.h"
#include "entry/MailJob.h"
#include "runtime/DeliveryDeadline.h"

namespace korvalo {

// The files the exported function works with.
inline constexpr char kConfigFilePath[] = "/etc/Korvalo.conf";
inline constexpr char kLogFilePath[] = "/var/log/Korvalo.log";

struct TEntryPaths {
    std::string ConfigFile = kConfigFilePath;
    std::string LogFile = kLogFilePath;
};

// Results of a call.
inline constexpr int32_t kResultSent = 1;
inline constexpr int32_t kResultConfigurationFailed = -1;
inline constexpr int32_t kResultMailFailed = -2;

using TMailJob = std::function<void(const TConfiguration& config, const MailRequest& request,
                                    const std::string& log_path)>;
// A job that is handed the call's deadline as well.
using TTimedMailJob =
    std::function<void(const TConfiguration& config, const MailRequest& request,
                       const std::string& log_path, const DeliveryDeadline& deadline)>;

// One call with the given files and job: 1 when the job returned, -1 (and a level-0 line
// "#ERROR (-1)# - " + error text) when the configuration step failed, -2 (and "#ERROR (-2)# - "
// + error text) when the job raised. Nothing escapes.
// The call's deadline starts before anything else; the wait for the configuration file's lock
// counts toward it with the default budget (kDefaultSmtpTimeout), since the file's own
// smtp_timeout is known only once the file is read; from then on the budget is the file's.
int32_t RunEntry(const TEntryPaths& paths, const MailRequest& request,
                 const TTimedMailJob& job) noexcept;
int32_t RunEntry(const TEntryPaths& paths, const MailRequest& request,
                 const TMailJob& job) noexcept;

// RunEntry with the mail job.
int32_t SendMailWith(const TEntryPaths& paths, const MailRequest& request) noexcept;
// The same, taking the request's Text into the message instead of a copy of it.
int32_t SendMailWith(const TEntryPaths& paths, MailRequest&& request) noexcept;

// What a call that could not even take its arguments does: the level-0 line "#ERROR (-1)# - " +
// the text of the exception being handled, and -1. Call it only in a handler.
int32_t ArgumentsFailed(const TEntryPaths& paths) noexcept;

// The work of the exported SendMail with its files as parameters (src/entry/SendMail.cpp, the
// one place that reads C strings): the four texts become the request's Sender, To, Subject and
// Text (a null pointer an empty text), then SendMailWith.
MailRequest RequestOfCall(const char* sender, const char* recipients, const char* subject,
                          const char* body);
int32_t SendMailWith(const TEntryPaths& paths, const char* sender, const char* recipients,
                     const char* subject, const char* body) noexcept;

}  // namespace korvalo
