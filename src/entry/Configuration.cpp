// The configuration step.
#include "entry/Configuration.h"

#include "entry/ActivityLog.h"
#include "entry/IniFile.h"

#include <sys/stat.h>

#include <cctype>

#include "runtime/Exception.h"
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

// An optional key: its value when present (never written back), else `absent`.
constexpr char kNotPresent[] = "\n";  // no stored value can hold a line end

bool ReadOptional(const TIniFile& ini, const char* key, std::string& value) {
    std::string read = ini.ReadString(kConfigurationSection, key, kNotPresent);
    if (read == kNotPresent) return false;
    value = std::move(read);
    return true;
}

[[noreturn]] void BadValue(const char* key, const std::string& value, const char* expected) {
    throw EConvertError(std::string("Invalid value \"") + value + "\" for " + key + " in [" +
                        kConfigurationSection + "]: expected " + expected);
}

void ReadTransportKeys(const TIniFile& ini, TConfiguration& config) {
    std::string value;
    if (ReadOptional(ini, "smtp_security", value)) {
        const std::string word = LowerCase(Trim(value));
        if (word != "none" && word != "starttls" && word != "tls")
            BadValue("smtp_security", value, "none, starttls or tls");
        config.SmtpSecurity = word;
    }
    if (ReadOptional(ini, "smtp_tls_ca", value)) {
        struct stat info {};
        if (value.empty() || ::stat(value.c_str(), &info) != 0)
            BadValue("smtp_tls_ca", value, "an existing CA file or directory");
        config.SmtpTlsCa = value;
    }
    if (ReadOptional(ini, "smtp_tls_verify", value)) {
        const std::string word = Trim(value);
        if (word != "0" && word != "1") BadValue("smtp_tls_verify", value, "1 or 0");
        config.SmtpTlsVerify = word == "1";
    }
    if (ReadOptional(ini, "smtp_oauth2_token_file", value)) {
        if (value.empty()) BadValue("smtp_oauth2_token_file", value, "the path of a token file");
        if (config.SmtpUsername.empty()) {
            throw EConvertError("smtp_oauth2_token_file needs smtp_username in [" +
                                std::string(kConfigurationSection) +
                                "]: AUTH XOAUTH2 names the user");
        }
        config.SmtpOAuth2TokenFile = value;
    }
    if (ReadOptional(ini, "smtp_helo_name", value)) {
        // RFC 5321 4.1.1.1 and 4.1.2: a domain or an address literal, one word.
        const std::string name = Trim(value);
        bool valid = !name.empty() && name.size() <= 255;
        for (const char c : name)
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                              c == '.' || c == '[' || c == ']' || c == ':');
        if (!valid) BadValue("smtp_helo_name", value, "a host name or an address literal");
        config.SmtpHeloName = name;
    }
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
    ReadTransportKeys(ini, config);
    ini.UpdateFile();
    return config;
}

}  // namespace korvalo
