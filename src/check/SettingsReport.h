// The effective settings of a configuration file as SendMail would use them: every key it
// reads with its value or its default, secrets masked, and what else the file holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entry/Configuration.h"

namespace korvalo {

struct SettingLine {
    std::string Key;
    std::string Value;      // as shown: masked when secret, a description for a default
    bool FromFile = false;  // the file names the key (else the default applies)
};

struct SettingsReport {
    std::string Path;
    bool FileExists = false;
    // The next call rewrites the file (a key is missing, or its text is not in written form),
    // so the server's account needs to write it.
    bool RewriteDue = false;
    TConfiguration Config;
    std::vector<SettingLine> Settings;   // the keys of [Korvalo] SendMail reads, in its order
    std::vector<SettingLine> OtherKeys;  // further keys of [Korvalo] (read by other programs)
    // Further groups ("[relay NAME]") and their keys.
    struct Group {
        std::string Name;
        std::vector<SettingLine> Keys;
        bool Fallback = false;  // smtp_fallback names it: a call may send through it
    };
    std::vector<Group> OtherGroups;
};

// Whether the value of `key` is a secret and never shown: a password, a secret, a passphrase or
// a token itself (not the path of a file that holds one, nor the address of a token service).
bool IsSecretKey(std::string_view key);
// The value as a report shows it: kMaskedCredential for a secret that is set.
std::string ShownValue(std::string_view key, const std::string& value);

// Reads the file as SendMail's configuration step does, read-only under a shared lock, and
// writes nothing. A file that does not exist gives the defaults (the first call creates it).
// Raises what LoadConfiguration raises (EFOpenError, EReadError, ConfigurationError).
SettingsReport ReadSettingsReport(const std::string& path);

}  // namespace korvalo
