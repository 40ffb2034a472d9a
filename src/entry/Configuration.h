// The settings of one call and the configuration step that reads them from the INI file, fills
// in what is missing and rewrites the file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/DeliveryDeadline.h"
#include "runtime/Exception.h"

namespace korvalo {

// Section of the settings file.
inline constexpr char kConfigurationSection[] = "Korvalo";

// The time budget of a call when the file names none (key smtp_timeout), and the range the key
// accepts.
inline constexpr std::chrono::seconds kDefaultSmtpTimeout{120};
inline constexpr int32_t kMinSmtpTimeoutSeconds = 1;
inline constexpr int32_t kMaxSmtpTimeoutSeconds = 3600;

// Raised for a value the configuration step cannot use ("Invalid value ... of <key> ...").
class ConfigurationError : public Exception {
  public:
    using Exception::Exception;
};

struct TConfiguration {
    std::string SmtpHost;
    int32_t SmtpPort = 0;
    int32_t LogLevel = 0;
    std::string SmtpUsername;
    std::string SmtpPassword;
    std::string Bcc;
    // smtp_timeout: the call's whole time budget in seconds, when the file names one.
    std::optional<int32_t> SmtpTimeoutSeconds;
    // Optional key mail_charset: the character set of non-ASCII text of SendMail's arguments
    // (an RFC 2978 name such as windows-1251); empty when absent, so the charset is guessed.
    std::string MailCharset;
    // Optional keys, read only when present and never written back (absent: today's road).
    std::string SmtpSecurity;         // smtp_security: "", "none", "starttls" or "tls"
    std::string SmtpTlsCa;            // smtp_tls_ca: a CA file or directory; "": system store
    bool SmtpTlsVerify = true;        // smtp_tls_verify: 1 (default) or 0
    std::string SmtpOAuth2TokenFile;  // smtp_oauth2_token_file: the AUTH XOAUTH2 token's file
    std::string SmtpHeloName;         // smtp_helo_name: the EHLO/HELO name; "": the host name
    // The relay these transport settings come from: "" for [Korvalo], else NAME of a group
    // [relay NAME], which holds the transport keys under the same names as [Korvalo].
    std::string RelayName;
    // smtp_fallback of the group a call starts from: the relays tried after this one when it
    // fails for a reason of its own, in order, each once; every field but the transport keys is
    // this one's. Empty when the key is absent.
    std::vector<TConfiguration> Fallbacks;
};

// The section of a relay group: "relay " + NAME.
std::string RelaySection(std::string_view name);
// The names of an smtp_fallback value: separated by commas, blanks around each ignored, empty
// ones skipped.
std::vector<std::string> SplitRelayNames(std::string_view text);

// Reads smtp_host, smtp_port, log_level, smtp_username, smtp_password and bcc from section
// "Korvalo" of the file at `path`, in that order; an absent value gets its default, which is
// written back. `LogLevel` is set as soon as log_level is known. The optional keys (smtp_timeout,
// mail_charset) are read only when present and never written. The relay groups that
// smtp_fallback names are read and checked (never written); the others are not read. A name
// without its group, or a group without smtp_host, is a ConfigurationError. The file is then
// rewritten when its text changed. The whole step holds an exclusive lock on the file, so
// concurrent steps in any process run one after the other; the wait for it ends with `deadline`
// (LockTimeoutError). Raises EFOpenError, EFCreateError, EReadError (also for a file with a NUL
// byte), EWriteError, or ConfigurationError for a value that reads but cannot be used (an smtp_port
// outside 1 to 65535, a bad smtp_timeout, a mail_charset that is no RFC 2978 charset name); then
// the file is left as it is.
TConfiguration ReadConfiguration(const std::string& path,
                                 const DeliveryDeadline& deadline = DeliveryDeadline());

// How many times ReadConfiguration parsed a file in this process (a step whose file held the
// bytes of a configuration it kept for that path parses nothing).
int32_t ConfigurationParses() noexcept;

class TIniFile;
// The step on a form already read: the reads, defaults and checks of ReadConfiguration, without
// the file (the rewrite is the caller's). `log_level`, when given, receives log_level as soon as
// it is read (ReadConfiguration hands it the process-wide LogLevel); otherwise nothing outside
// the result changes.
TConfiguration ApplyConfiguration(TIniFile& ini, std::atomic<int32_t>* log_level = nullptr);

// The same settings with the same defaults, read under a shared lock and never written: for a
// reader outside the database server (the outbox service) that must leave the file as it is.
// Leaves the process-wide LogLevel alone: a program sets it from the result when it means to.
// Raises EFOpenError, EReadError or ConfigurationError (a value of the optional keys that cannot
// be used).
TConfiguration LoadConfiguration(const std::string& path);

// What the outbox service names a relay by: NAME for a group [relay NAME], and this for
// [Korvalo] itself (as the log's relay lines name it).
inline constexpr char kMainRelayName[] = "[Korvalo]";
std::string RelayKey(const TConfiguration& relay);

// The optional pace of a relay (keys max_messages_per_minute, max_recipients_per_day of its
// group or of [Korvalo]); 0: no limit. Only the outbox service reads them.
struct TRelayQuota {
    int32_t MessagesPerMinute = 0;
    int32_t RecipientsPerDay = 0;
    bool Any() const noexcept { return MessagesPerMinute > 0 || RecipientsPerDay > 0; }
};

// The settings of the outbox service: [Korvalo] as LoadConfiguration reads it, and every relay
// group of the file as the start of a chain of its own (its transport keys, then the relays of
// its own smtp_fallback), for the rows that name a relay. A group that cannot be used (no
// smtp_host, a bad key, an smtp_fallback naming no group) stays out of Groups with the reason in
// Unusable: only the rows that name it fail. Quotas by RelayKey.
struct TOutboxConfiguration {
    TConfiguration Main;
    std::map<std::string, TConfiguration> Groups;
    std::map<std::string, std::string> Unusable;
    std::map<std::string, TRelayQuota> Quotas;
};
// Raises what LoadConfiguration raises, and ConfigurationError for a bad quota key of
// [Korvalo].
TOutboxConfiguration LoadOutboxConfiguration(const std::string& path);

}  // namespace korvalo
