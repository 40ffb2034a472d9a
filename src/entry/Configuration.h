// The settings of one call and the configuration step that reads them from the INI file, fills
// in what is missing and rewrites the file.
#pragma once

#include <cstdint>
#include <string>

namespace korvalo {

// Section of the settings file.
inline constexpr char kConfigurationSection[] = "Korvalo";

struct TConfiguration {
    std::string SmtpHost;
    int32_t SmtpPort = 0;
    int32_t LogLevel = 0;
    std::string SmtpUsername;
    std::string SmtpPassword;
    std::string Bcc;
};

// Reads smtp_host, smtp_port, log_level, smtp_username, smtp_password and bcc from section
// "Korvalo" of the file at `path`, in that order; an absent value gets its default, which is
// written back. `LogLevel` is set as soon as log_level is known. The file is then rewritten.
// The whole step holds an exclusive lock on the file, so concurrent steps in any process run
// one after the other. Raises EFOpenError, EFCreateError, EReadError or EWriteError.
TConfiguration ReadConfiguration(const std::string& path);

// The same settings with the same defaults, read under a shared lock and never written: for a
// reader outside the database server (the outbox service) that must leave the file as it is.
// Does not touch the log threshold. Raises EFOpenError or EReadError.
TConfiguration LoadConfiguration(const std::string& path);

}  // namespace korvalo
