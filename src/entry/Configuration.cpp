// The configuration step.
#include "entry/Configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "coders/AddressParser.h"
#include "coders/TextCharset.h"
#include "entry/ActivityLog.h"
#include "entry/IniFile.h"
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
// A TCP port number (RFC 793): 16 bits, and 0 names no port to connect to.
constexpr int32_t kMinPort = 1;
constexpr int32_t kMaxPort = 65535;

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

[[noreturn]] void RejectValue(const TIniFile& ini, const char* key, const char* expected,
                              std::string_view section = kConfigurationSection) {
    throw ConfigurationError(
        Format("Invalid value \"%s\" of %s in [%s]: %s",
               {ini.ReadString(section, key, ""), key, std::string(section), expected}));
}

// A key of our own beyond the original six: read only when present, never written back, and
// any value that is no integer within [low, high] is an error.
std::optional<int32_t> ReadOptionalNumber(const TIniFile& ini, const char* key, int32_t low,
                                          int32_t high, const char* expected,
                                          std::string_view section = kConfigurationSection) {
    if (!ini.ValueExists(section, key)) return std::nullopt;
    int32_t value = 0;
    if (!TryStrToInt(ini.ReadString(section, key, ""), value) || value < low || value > high) {
        RejectValue(ini, key, expected, section);
    }
    return value;
}

// mail_charset: optional, never written back; an empty value counts as absent.
std::string ReadMailCharset(const TIniFile& ini) {
    if (!ini.ValueExists(kConfigurationSection, "mail_charset")) return {};
    const std::string value = Trim(ini.ReadString(kConfigurationSection, "mail_charset", ""));
    if (value.empty()) return {};
    if (!IsCharsetName(value)) {
        throw ConfigurationError("mail_charset \"" + value +
                                 "\" is not a character set name (RFC 2978), for example UTF-8, "
                                 "windows-1251 or ISO-8859-2.");
    }
    return value;
}

// An optional key: true and its value when present (it is never written back).
bool ReadOptional(const TIniFile& ini, std::string_view section, const char* key,
                  std::string& value) {
    if (!ini.ValueExists(section, key)) return false;
    value = ini.ReadString(section, key, "");
    return true;
}

[[noreturn]] void BadValue(std::string_view section, const char* key, const std::string& value,
                           const char* expected) {
    throw ConfigurationError(std::string("Invalid value \"") + value + "\" for " + key + " in [" +
                             std::string(section) + "]: expected " + expected);
}

// The optional transport keys of `section`: [Korvalo], or a relay group.
void ReadTransportKeys(const TIniFile& ini, TConfiguration& config,
                       std::string_view section = kConfigurationSection) {
    std::string value;
    if (ReadOptional(ini, section, "smtp_security", value)) {
        const std::string word = LowerCase(Trim(value));
        if (word != "none" && word != "starttls" && word != "tls")
            BadValue(section, "smtp_security", value, "none, starttls or tls");
        config.SmtpSecurity = word;
    }
    if (ReadOptional(ini, section, "smtp_tls_ca", value)) {
        struct stat info {};
        // A FIFO or a device would hold the call in open() or read(): only a file or a directory.
        if (value.empty() || ::stat(value.c_str(), &info) != 0 ||
            !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
            BadValue(section, "smtp_tls_ca", value, "an existing CA file or directory");
        config.SmtpTlsCa = value;
    }
    if (ReadOptional(ini, section, "smtp_tls_verify", value)) {
        const std::string word = Trim(value);
        if (word != "0" && word != "1") BadValue(section, "smtp_tls_verify", value, "1 or 0");
        config.SmtpTlsVerify = word == "1";
    }
    if (ReadOptional(ini, section, "smtp_oauth2_token_file", value)) {
        if (value.empty())
            BadValue(section, "smtp_oauth2_token_file", value, "the path of a token file");
        if (config.SmtpUsername.empty()) {
            throw ConfigurationError("smtp_oauth2_token_file needs smtp_username in [" +
                                     std::string(section) + "]: AUTH XOAUTH2 names the user");
        }
        config.SmtpOAuth2TokenFile = value;
    }
    if (ReadOptional(ini, section, "smtp_helo_name", value)) {
        // RFC 5321 4.1.1.1 and 4.1.2: a domain or an address literal, one word.
        const std::string name = Trim(value);
        bool valid = !name.empty() && name.size() <= 255;
        for (const char c : name)
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                              c == '[' || c == ']' || c == ':');
        if (!valid) BadValue(section, "smtp_helo_name", value, "a host name or an address literal");
        config.SmtpHeloName = name;
    }
}

// A relay group: its own transport keys, everything else as `base` has it. smtp_host must be
// there (a relay without one would quietly be this machine); the others take the defaults of
// [Korvalo], but nothing of [Korvalo]'s credentials.
TConfiguration ReadRelayGroup(const TIniFile& ini, const TConfiguration& base,
                              const std::string& name) {
    const std::string section = RelaySection(name);
    TConfiguration relay = base;
    relay.Fallbacks.clear();
    relay.RelayName = name;
    relay.SmtpHost = Trim(ini.ReadString(section, "smtp_host", ""));
    if (relay.SmtpHost.empty()) {
        throw ConfigurationError("[" + section + "] names no smtp_host");
    }
    relay.SmtpPort = ReadOptionalNumber(ini, "smtp_port", kMinPort, kMaxPort,
                                        "not a TCP port (1 to 65535)", section)
                         .value_or(kDefaultPort);
    relay.SmtpUsername = ini.ReadString(section, "smtp_username", "");
    relay.SmtpPassword = ini.ReadString(section, "smtp_password", "");
    relay.SmtpTimeoutSeconds =
        ReadOptionalNumber(ini, "smtp_timeout", kMinSmtpTimeoutSeconds, kMaxSmtpTimeoutSeconds,
                           "whole seconds from 1 to 3600 expected", section);
    relay.SmtpSecurity.clear();
    relay.SmtpTlsCa.clear();
    relay.SmtpTlsVerify = true;
    relay.SmtpOAuth2TokenFile.clear();
    relay.SmtpHeloName.clear();
    ReadTransportKeys(ini, relay, section);
    return relay;
}

// smtp_fallback of `section` ([Korvalo] or the group a chain starts from): each named group
// once, in order, the start itself left out; the named groups' own lists are not followed (only
// the list of the group a call starts from is). The groups take `base`'s other settings.
void ReadFallbacks(const TIniFile& ini, TConfiguration& config,
                   std::string_view section = kConfigurationSection,
                   const TConfiguration* base = nullptr) {
    std::string value;
    if (!ReadOptional(ini, section, "smtp_fallback", value)) return;
    std::vector<std::string> seen{config.RelayName};
    for (const std::string& name : SplitRelayNames(value)) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        if (!ini.SectionExists(RelaySection(name))) {
            throw ConfigurationError("smtp_fallback in [" + std::string(section) +
                                     "] names the relay \"" + name + "\", but there is no [" +
                                     RelaySection(name) + "] group");
        }
        config.Fallbacks.push_back(ReadRelayGroup(ini, base ? *base : config, name));
    }
}

// max_messages_per_minute and max_recipients_per_day of `section`, each only when present.
TRelayQuota ReadQuota(const TIniFile& ini, std::string_view section) {
    constexpr int32_t kMaxQuota = 1000000000;
    TRelayQuota quota;
    quota.MessagesPerMinute =
        ReadOptionalNumber(ini, "max_messages_per_minute", 1, kMaxQuota,
                           "a whole number of messages from 1 up expected", section)
            .value_or(0);
    quota.RecipientsPerDay =
        ReadOptionalNumber(ini, "max_recipients_per_day", 1, kMaxQuota,
                           "a whole number of recipients from 1 up expected", section)
            .value_or(0);
    return quota;
}

}  // namespace

std::string RelaySection(std::string_view name) { return "relay " + std::string(name); }

std::vector<std::string> SplitRelayNames(std::string_view text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string name = Trim(text.substr(start, comma - start));
        if (!name.empty()) names.push_back(std::move(name));
        start = comma + 1;
    }
    return names;
}

TConfiguration ApplyConfiguration(TIniFile& ini, std::atomic<int32_t>* log_level) {
    TConfiguration config;
    config.SmtpHost = ReadText(ini, "smtp_host", kDefaultHost);
    config.SmtpPort = ReadNumber(ini, "smtp_port", kDefaultPort);
    config.LogLevel = ReadNumber(ini, "log_level", kDefaultLogLevel);
    if (log_level != nullptr) log_level->store(config.LogLevel);
    config.SmtpUsername = ReadText(ini, "smtp_username", "");
    config.SmtpPassword = ReadText(ini, "smtp_password", "");
    config.Bcc = ReadText(ini, "bcc", "");
    // Sent verbatim as one RCPT TO: only what would break the command is refused.
    if (const auto problem = VerbatimAddressProblem(config.Bcc)) {
        throw ConfigurationError(std::string("Invalid value of bcc in [") + kConfigurationSection +
                                 "]: it holds " + *problem);
    }
    config.SmtpTimeoutSeconds =
        ReadOptionalNumber(ini, "smtp_timeout", kMinSmtpTimeoutSeconds, kMaxSmtpTimeoutSeconds,
                           "whole seconds from 1 to 3600 expected");
    config.MailCharset = ReadMailCharset(ini);
    ReadTransportKeys(ini, config);
    // Checked once log_level is in force, so that its error line obeys the file's own level.
    // -1, an empty value and text that is no number read as absent above (25, written back);
    // a number that is no port was taken modulo 65536 once and reached the wrong service.
    if (config.SmtpPort < kMinPort || config.SmtpPort > kMaxPort) {
        RejectValue(ini, "smtp_port", "not a TCP port (1 to 65535)");
    }
    ReadFallbacks(ini, config);
    return config;
}

namespace {

// The last configuration parsed from each of a few paths, with the exact bytes of the file it
// came from: a file that holds them again needs neither the parse nor a rewrite (it had none
// then). One entry per path, so that calls on threads of their own with files of their own (or
// a program that alternates between two files) keep theirs instead of replacing one another's;
// a path not yet held takes the place of the entry stored longest ago.
struct ParsedConfiguration {
    std::string Path;
    std::string Bytes;
    TConfiguration Config;
};

constexpr size_t kKeptConfigurations = 16;

class KeptConfigurations {
  public:
    std::shared_ptr<const ParsedConfiguration> Find(const std::string& path) const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry != nullptr && entry->Path == path) return entry;
        }
        return nullptr;
    }

    void Keep(std::shared_ptr<const ParsedConfiguration> parsed) {
        std::shared_ptr<const ParsedConfiguration> replaced;  // released after the lock
        std::lock_guard<std::shared_mutex> lock(mutex_);
        auto held = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
            return entry != nullptr && entry->Path == parsed->Path;
        });
        if (held == entries_.end()) {
            held = entries_.begin() + static_cast<std::ptrdiff_t>(next_);
            next_ = (next_ + 1) % entries_.size();
        }
        replaced = std::exchange(*held, std::move(parsed));
    }

  private:
    // Guards entries_ and next_: every step reads, only a parse writes, so readers share it.
    mutable std::shared_mutex mutex_;
    std::array<std::shared_ptr<const ParsedConfiguration>, kKeptConfigurations> entries_;
    size_t next_ = 0;  // the entry stored longest ago
};

KeptConfigurations g_kept;
std::atomic<int32_t> g_parses{0};

// The CA files and directories the configuration names still are what its parse accepted.
bool CaPathsStillUsable(const TConfiguration& config) {
    auto usable = [](const std::string& path) {
        if (path.empty()) return true;
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
    };
    if (!usable(config.SmtpTlsCa)) return false;
    for (const TConfiguration& fallback : config.Fallbacks) {
        if (!usable(fallback.SmtpTlsCa)) return false;
    }
    return true;
}

}  // namespace

TConfiguration ReadConfiguration(const std::string& path, const DeliveryDeadline& deadline) {
    const std::shared_ptr<const ParsedConfiguration> last = g_kept.Find(path);
    TIniFile ini(path, deadline,
                 last != nullptr ? std::string_view(last->Bytes) : std::string_view());
    if (ini.HeldKnownText()) {
        // Waits ran under the default budget and are judged by the full step below.
        if (!ini.LockWaited() && !ini.QuietWaited() && CaPathsStillUsable(last->Config)) {
            // Written only when it changes: every call on every thread reads this line.
            if (LogLevel.load() != last->Config.LogLevel) LogLevel.store(last->Config.LogLevel);
            return last->Config;
        }
        ini.Parse();
    }
    g_parses.fetch_add(1, std::memory_order_relaxed);
    TConfiguration config = ApplyConfiguration(ini, &LogLevel);
    if (config.SmtpTimeoutSeconds && (ini.LockWaited() || ini.QuietWaited())) {
        // The waits ran under the default budget, before the file's own was known.
        DeliveryDeadline own = deadline;
        own.SetBudget(std::chrono::seconds(*config.SmtpTimeoutSeconds));
        if (own.Expired() && !ini.LockWaited()) {
            throw EReadError(Format(
                "Cannot read file \"%s\": the configuration file kept changing while it was read",
                {ExpandFileName(path)}));
        }
        if (own.Expired()) {
            throw LockTimeoutError(Format(
                "Lock Timeout: the configuration file \"%s\" stayed locked by another process "
                "past smtp_timeout (%d s)",
                {ExpandFileName(path), static_cast<int64_t>(*config.SmtpTimeoutSeconds)}));
        }
    }
    const bool rewritten = ini.TextChanged();
    ini.UpdateFile();
    if (!rewritten) {
        g_kept.Keep(std::make_shared<const ParsedConfiguration>(
            ParsedConfiguration{path, ini.ReadText(), config}));
    }
    return config;
}

int32_t ConfigurationParses() noexcept { return g_parses.load(); }

std::string RelayKey(const TConfiguration& relay) {
    return relay.RelayName.empty() ? std::string(kMainRelayName) : relay.RelayName;
}

TOutboxConfiguration LoadOutboxConfiguration(const std::string& path) {
    TIniFile ini(path, TIniFile::ReadOnly{});
    TOutboxConfiguration all;
    all.Main = ApplyConfiguration(ini);
    all.Quotas[kMainRelayName] = ReadQuota(ini, kConfigurationSection);
    const std::string prefix = RelaySection("");
    for (const std::string& section : ini.SectionNames()) {
        if (section.size() <= prefix.size() || section.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string name = section.substr(prefix.size());
        try {
            TConfiguration group = ReadRelayGroup(ini, all.Main, name);
            ReadFallbacks(ini, group, section, &all.Main);
            all.Quotas[name] = ReadQuota(ini, section);
            all.Groups[name] = std::move(group);
        } catch (const ConfigurationError& e) {
            all.Unusable[name] = e.what();
        }
    }
    return all;
}

TConfiguration LoadConfiguration(const std::string& path) {
    TIniFile ini(path, TIniFile::ReadOnly{});
    // The defaults and checks of the configuration step on the form in memory; the file itself
    // is never written.
    return ApplyConfiguration(ini);
}

}  // namespace korvalo
