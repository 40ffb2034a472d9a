// The configuration step.
#include "entry/Configuration.h"

#include "entry/ActivityLog.h"
#include "entry/IniFile.h"

namespace korvalo {

namespace {

// What a lookup returns when the key is absent: for texts the word "empty" (a value that is
// exactly "empty" counts as absent too), for integers -1 (also given for a value that is no
// valid integer, and a value of exactly -1 counts as absent).
constexpr char kAbsentText[] = "empty";
constexpr int32_t kAbsentInteger = -1;

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr int32_t kDefaultPort = 25;  // SMTP, RFC 5321 section 4.5.4.2
constexpr int32_t kDefaultLogLevel = 0;

std::string ReadText(TIniFile& ini, const char* key, const char* replacement) {
    std::string value = ini.ReadString(kConfigurationSection, key, kAbsentText);
    if (value == kAbsentText) {
        value = replacement;
        ini.WriteString(kConfigurationSection, key, value);
    }
    return value;
}

int32_t ReadNumber(TIniFile& ini, const char* key, int32_t replacement) {
    int32_t value = ini.ReadInteger(kConfigurationSection, key, kAbsentInteger);
    if (value == kAbsentInteger) {
        value = replacement;
        ini.WriteInteger(kConfigurationSection, key, value);
    }
    return value;
}

std::string PeekText(const TIniFile& ini, const char* key, const char* replacement) {
    std::string value = ini.ReadString(kConfigurationSection, key, kAbsentText);
    return value == kAbsentText ? std::string(replacement) : value;
}

int32_t PeekNumber(const TIniFile& ini, const char* key, int32_t replacement) {
    int32_t value = ini.ReadInteger(kConfigurationSection, key, kAbsentInteger);
    return value == kAbsentInteger ? replacement : value;
}

}  // namespace

TConfiguration LoadConfiguration(const std::string& path) {
    const TIniFile ini(path, TIniFile::ReadOnly{});
    TConfiguration config;
    config.SmtpHost = PeekText(ini, "smtp_host", kDefaultHost);
    config.SmtpPort = PeekNumber(ini, "smtp_port", kDefaultPort);
    config.LogLevel = PeekNumber(ini, "log_level", kDefaultLogLevel);
    config.SmtpUsername = PeekText(ini, "smtp_username", "");
    config.SmtpPassword = PeekText(ini, "smtp_password", "");
    config.Bcc = PeekText(ini, "bcc", "");
    return config;
}

TConfiguration ReadConfiguration(const std::string& path) {
    TIniFile ini(path);
    TConfiguration config;
    config.SmtpHost = ReadText(ini, "smtp_host", kDefaultHost);
    config.SmtpPort = ReadNumber(ini, "smtp_port", kDefaultPort);
    config.LogLevel = ReadNumber(ini, "log_level", kDefaultLogLevel);
    LogLevel.store(config.LogLevel);
    config.SmtpUsername = ReadText(ini, "smtp_username", "");
    config.SmtpPassword = ReadText(ini, "smtp_password", "");
    config.Bcc = ReadText(ini, "bcc", "");
    ini.UpdateFile();
    return config;
}

}  // namespace korvalo
