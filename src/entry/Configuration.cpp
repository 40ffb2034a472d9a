// The configuration step.
#include "entry/Configuration.h"

#include "entry/ActivityLog.h"
#include "entry/IniFile.h"
#include "coders/TextCharset.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"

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

// mail_charset: optional, never written back; an empty value counts as absent. A line break
// cannot stand in an INI value, so it marks the absent key.
std::string ReadMailCharset(const TIniFile& ini) {
    constexpr char kAbsent[] = "\n";
    const std::string raw = ini.ReadString(kConfigurationSection, "mail_charset", kAbsent);
    if (raw == kAbsent) return {};
    const std::string value = Trim(raw);
    if (value.empty()) return {};
    if (!IsCharsetName(value)) {
        throw EIdException("mail_charset \"" + value +
                           "\" is not a character set name (RFC 2978), for example UTF-8, "
                           "windows-1251 or ISO-8859-2.");
    }
    return value;
}

}  // namespace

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
    config.MailCharset = ReadMailCharset(ini);
    return config;
}

}  // namespace korvalo
