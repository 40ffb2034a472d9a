// The frame of one SendMail call.
#include "entry/EntryPoint.h"

#include <exception>
#include <new>
#include <utility>

#include "entry/ActivityLog.h"
#include "runtime/Exception.h"

namespace korvalo {

namespace {

// Runs a call in two stages, the configuration step and then the mail job, and turns an exception
// from either into log lines and a result code. The SendMailWith overloads only wrap RunMailJob in
// a lambda and pass it to the timed RunEntry, where both stages and their handlers sit. One
// deadline spans both stages, so time spent on the first is gone for the second.
constexpr int32_t kErrorLevel = 0;
constexpr char kConfigurationErrorPrefix[] = "#ERROR (-1)# - ";
constexpr char kMailErrorPrefix[] = "#ERROR (-2)# - ";

// Works only inside a handler, since the text comes from the exception being handled. The try
// keeps a failed allocation from leaving a noexcept function, which would end the process.
void LogError(const std::string& log_path, const char* prefix) noexcept {
    try {
        WriteLog(log_path, kErrorLevel, prefix + CurrentExceptionText());
    } catch (...) {
        // Building the line ran out of memory: the line is lost, as any failed log line.
    }
}

}  // namespace

int32_t ArgumentsFailed(const TEntryPaths& paths) noexcept {
    LogError(paths.LogFile, kConfigurationErrorPrefix);
    return kResultConfigurationFailed;
}

int32_t RunEntry(const TEntryPaths& paths, const MailRequest& request,
                 const TTimedMailJob& job) noexcept {
    DeliveryDeadline deadline(kDefaultSmtpTimeout);
    TConfiguration config;
    try {
        config = ReadConfiguration(paths.ConfigFile, deadline);
    } catch (...) {
        LogError(paths.LogFile, kConfigurationErrorPrefix);
        return kResultConfigurationFailed;
    }
    // The budget is replaced but the start stays: with smtp_timeout=30 and 5 seconds spent on the
    // file's lock, the job has 25 left.
    if (config.SmtpTimeoutSeconds) {
        deadline.SetBudget(std::chrono::seconds(*config.SmtpTimeoutSeconds));
    }
    try {
        job(config, request, paths.LogFile, deadline);
    } catch (...) {
        try {
            // The outer exception is still the current one inside this nested try, so its text can
            // be read here.
            const auto owned =
                FailureLogLines(config, request, kMailErrorPrefix + CurrentExceptionText());
            std::vector<TLogLine> lines;
            for (const auto& [level, text] : owned) lines.push_back({level, text});
            WriteLogLines(paths.LogFile, lines);
        } catch (...) {
            // Building the lines ran out of memory: they are lost, as any failed log line.
        }
        return kResultMailFailed;
    }
    return kResultSent;
}

int32_t RunEntry(const TEntryPaths& paths, const MailRequest& request,
                 const TMailJob& job) noexcept {
    return RunEntry(
        paths, request,
        [&job](const TConfiguration& config, const MailRequest& call, const std::string& log_path,
               const DeliveryDeadline&) { job(config, call, log_path); });
}

int32_t SendMailWith(const TEntryPaths& paths, const MailRequest& request) noexcept {
    return RunEntry(
        paths, request,
        [](const TConfiguration& config, const MailRequest& call, const std::string& log_path,
           const DeliveryDeadline& deadline) { RunMailJob(config, call, log_path, deadline); });
}

int32_t SendMailWith(const TEntryPaths& paths, MailRequest&& request) noexcept {
    // The job may take the text: nothing after it reads the request's Text.
    MailRequest& owned = request;
    // The lambda captures by reference, which holds because RunEntry runs the job before it
    // returns.
    return RunEntry(paths, owned,
                    [&owned](const TConfiguration& config, const MailRequest&,
                             const std::string& log_path, const DeliveryDeadline& deadline) {
                        // The cast happens only when the job runs, so a failed configuration step
                        // leaves the request untouched.
                        RunMailJob(config, std::move(owned), log_path, deadline);
                    });
}

}  // namespace korvalo
