// The settings report.
#include "check/SettingsReport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "check/TranscriptIOHandler.h"
#include "entry/IniFile.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// The keys of [Korvalo] that SendMail's configuration step reads, in its order.
constexpr const char* kReadKeys[] = {"smtp_host",      "smtp_port",       "log_level",
                                     "smtp_username",  "smtp_password",   "bcc",
                                     "smtp_timeout",   "mail_charset",    "smtp_security",
                                     "smtp_tls_ca",    "smtp_tls_verify", "smtp_oauth2_token_file",
                                     "smtp_helo_name", "smtp_fallback"};

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string OrEmpty(const std::string& value) { return value.empty() ? "(empty)" : value; }

// The effective value of one key SendMail reads, with what its absence means.
std::string EffectiveValue(const std::string& key, const TConfiguration& c, bool present) {
    if (key == "smtp_host") return c.SmtpHost;
    if (key == "smtp_port") return IntToStr(c.SmtpPort);
    if (key == "log_level") return IntToStr(c.LogLevel);
    if (key == "smtp_username") return OrEmpty(c.SmtpUsername);
    if (key == "smtp_password") return c.SmtpPassword.empty() ? "(empty)" : kMaskedCredential;
    if (key == "bcc") return OrEmpty(c.Bcc);
    if (key == "smtp_timeout") {
        return IntToStr(c.SmtpTimeoutSeconds.value_or(
                   static_cast<int32_t>(kDefaultSmtpTimeout.count()))) +
               " s";
    }
    if (key == "mail_charset")
        return c.MailCharset.empty() ? "(none: guessed per call)" : c.MailCharset;
    if (key == "smtp_security") {
        if (!present) return "(plain; credentials for another host only over STARTTLS)";
        return c.SmtpSecurity;
    }
    if (key == "smtp_tls_ca")
        return c.SmtpTlsCa.empty() ? "(the system's trust store)" : c.SmtpTlsCa;
    if (key == "smtp_tls_verify") return c.SmtpTlsVerify ? "1" : "0 (certificates are not checked)";
    if (key == "smtp_oauth2_token_file")
        return c.SmtpOAuth2TokenFile.empty() ? "(none)" : c.SmtpOAuth2TokenFile;
    if (key == "smtp_fallback") {
        std::string names;
        for (const TConfiguration& relay : c.Fallbacks)
            names += (names.empty() ? "" : ", ") + relay.RelayName;
        return names.empty() ? "(none: no other relay is tried)" : names;
    }
    if (key == "smtp_helo_name")
        return c.SmtpHeloName.empty() ? "(the host's name)" : c.SmtpHeloName;
    return {};
}

std::vector<SettingLine> ShownKeys(const TIniFile& ini, const std::string& section,
                                   const std::vector<std::string>& skip) {
    std::vector<SettingLine> lines;
    for (const std::string& key : ini.KeyNames(section)) {
        if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
        lines.push_back(SettingLine{key, ShownValue(key, ini.ReadString(section, key, "")), true});
    }
    return lines;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
    const std::string name = LowerCase(key);
    // The path of a file that holds a secret or the address of a token service is no secret.
    for (const char* end : {"_file", "_path", "_url", "_uri", "_endpoint"})
        if (EndsWith(name, end)) return false;
    for (const char* word : {"password", "passwd", "secret", "passphrase", "credential", "token"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

std::string ShownValue(std::string_view key, const std::string& value) {
    if (!IsSecretKey(key)) return value;
    return value.empty() ? std::string("(empty)") : std::string(kMaskedCredential);
}

SettingsReport ReadSettingsReport(const std::string& path) {
    SettingsReport report;
    report.Path = path;
    struct stat info {};
    report.FileExists = ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
    // The read-only form takes a directory for an empty file; the call's rewrite would fail.
    if (report.FileExists && S_ISDIR(info.st_mode))
        throw ConfigurationError("Cannot open file \"" + path + "\". Is a directory");
    // A missing file reads as an empty form: the defaults, which the first call writes.
    TIniFile missing;
    std::optional<TIniFile> file;
    if (report.FileExists) file.emplace(path, TIniFile::ReadOnly{});
    TIniFile& ini = file ? *file : missing;

    std::vector<std::string> present;
    for (const char* key : kReadKeys)
        if (ini.ValueExists(kConfigurationSection, key)) present.push_back(key);
    const std::vector<std::string> read_keys(std::begin(kReadKeys), std::end(kReadKeys));
    report.OtherKeys = ShownKeys(ini, kConfigurationSection, read_keys);

    // The configuration step on the form in memory: its defaults and checks, no file written.
    report.Config = ApplyConfiguration(ini);
    report.RewriteDue = !report.FileExists || ini.TextChanged();
    // The groups as the file holds them (the configuration step added nothing to them).
    for (const std::string& name : ini.SectionNames()) {
        if (name == kConfigurationSection) continue;
        bool fallback = false;
        for (const TConfiguration& relay : report.Config.Fallbacks)
            fallback = fallback || RelaySection(relay.RelayName) == name;
        report.OtherGroups.push_back(
            SettingsReport::Group{name, ShownKeys(ini, name, {}), fallback});
    }
    for (const char* key : kReadKeys) {
        const bool from_file = std::find(present.begin(), present.end(), key) != present.end();
        report.Settings.push_back(
            SettingLine{key, EffectiveValue(key, report.Config, from_file), from_file});
    }
    return report;
}

}  // namespace korvalo
