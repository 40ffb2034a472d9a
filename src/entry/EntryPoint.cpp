// The frame of one SendMail call.
#include "entry/EntryPoint.h"

#include <exception>
#include <new>

#include "entry/ActivityLog.h"
#include "runtime/Exception.h"

namespace korvalo {

namespace {

constexpr int32_t kErrorLevel = 0;
constexpr char kConfigurationErrorPrefix[] = "#ERROR (-1)# - ";
constexpr char kMailErrorPrefix[] = "#ERROR (-2)# - ";

std::string CopyArgument(const char* text) { return text != nullptr ? std::string(text) : ""; }

void LogError(const std::string& log_path, const char* prefix) noexcept {
    try {
        WriteLog(log_path, kErrorLevel, prefix + CurrentExceptionText());
    } catch (...) {
        // Building the line ran out of memory: the line is lost, as any failed log line.
    }
}

}  // namespace

int32_t RunEntry(const TEntryPaths& paths, const char* sender, const char* recipients,
                 const char* subject, const char* body, const TTimedMailJob& job) noexcept {
    DeliveryDeadline deadline(kDefaultSmtpTimeout);
    TMailArguments arguments;
    TConfiguration config;
    try {
        arguments.Sender = CopyArgument(sender);
        arguments.Recipients = CopyArgument(recipients);
        arguments.Subject = CopyArgument(subject);
        arguments.Body = CopyArgument(body);
        config = ReadConfiguration(paths.ConfigFile, deadline);
    } catch (...) {
        LogError(paths.LogFile, kConfigurationErrorPrefix);
        return kResultConfigurationFailed;
    }
    if (config.SmtpTimeoutSeconds) {
        deadline.SetBudget(std::chrono::seconds(*config.SmtpTimeoutSeconds));
    }
    try {
        job(config, arguments, paths.LogFile, deadline);
    } catch (...) {
        LogError(paths.LogFile, kMailErrorPrefix);
        return kResultMailFailed;
    }
    return kResultSent;
}

int32_t RunEntry(const TEntryPaths& paths, const char* sender, const char* recipients,
                 const char* subject, const char* body, const TMailJob& job) noexcept {
    return RunEntry(paths, sender, recipients, subject, body,
                    [&job](const TConfiguration& config, const TMailArguments& arguments,
                           const std::string& log_path,
                           const DeliveryDeadline&) { job(config, arguments, log_path); });
}

int32_t SendMailWith(const TEntryPaths& paths, const char* sender, const char* recipients,
                     const char* subject, const char* body) noexcept {
    return RunEntry(paths, sender, recipients, subject, body,
                    [](const TConfiguration& config, const TMailArguments& arguments,
                       const std::string& log_path, const DeliveryDeadline& deadline) {
                        RunMailJob(config, arguments, log_path, deadline);
                    });
}

}  // namespace korvalo
