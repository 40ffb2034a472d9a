// korvalo-token's keys of the settings file.
#include "token/TokenSource.h"

#include <sys/stat.h>

#include "entry/ActivityLog.h"
#include "entry/Configuration.h"
#include "entry/IniFile.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// A missing key, an empty one and one holding only blanks all come back as "", so the checks below
// need only empty().
std::string Key(const TIniFile& ini, const std::string& group, const char* key) {
    return Trim(ini.ReadString(group, key, ""));
}

// Being [[noreturn]], it ends the caller's checks: the code after a call may rely on the value
// being usable.
[[noreturn]] void Bad(const std::string& group, const std::string& text) {
    throw TokenConfigError("korvalo-token: [" + group + "] " + text);
}

}  // namespace

const char* GrantName(TokenGrant grant) noexcept {
    // Has no default, so that compilers can warn when a new grant is not handled; the return after
    // the switch serves only values outside the enum.
    switch (grant) {
        case TokenGrant::ClientCredentials:
            return "client credentials grant";
        case TokenGrant::RefreshToken:
            return "refresh token grant";
        case TokenGrant::JwtBearer:
            return "JWT bearer grant";
    }
    return "grant";
}

bool IsHttpsUrl(const std::string& url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size() || !SameText(url.substr(0, kScheme.size()), kScheme))
        return false;
    const char first = url[kScheme.size()];
    return first != '/' && first != '?' && first != '#' &&
           url.find_first_of(" \t\r\n") == std::string::npos;
}

bool ReadTokenSource(const TIniFile& ini, const std::string& group, TokenSource& source) {
    // Clears what an earlier group left, so a reused object carries no keys over from one group to
    // the next.
    source = TokenSource{};
    source.Group = group;
    source.TokenUrl = Key(ini, group, "smtp_oauth2_token_url");
    source.ServiceAccountFile = Key(ini, group, "smtp_oauth2_service_account_file");
    // Comes before all checks, so a group that does not use korvalo-token is skipped without an
    // error even if its other keys are incomplete.
    if (source.TokenUrl.empty() && source.ServiceAccountFile.empty()) return false;
    source.TokenFile = Key(ini, group, "smtp_oauth2_token_file");
    source.ClientId = Key(ini, group, "smtp_oauth2_client_id");
    source.ClientSecretFile = Key(ini, group, "smtp_oauth2_client_secret_file");
    source.Scope = Key(ini, group, "smtp_oauth2_scope");
    source.RefreshTokenFile = Key(ini, group, "smtp_oauth2_refresh_token_file");
    source.Subject = Key(ini, group, "smtp_oauth2_subject");
    source.CaFile = Key(ini, group, "smtp_oauth2_ca");

    if (source.TokenFile.empty())
        Bad(group, "smtp_oauth2_token_file is missing: it names where the access token goes");
    // A relative path would depend on the working directory of whoever reads it. front() needs the
    // check for an empty name above.
    if (source.TokenFile.front() != '/')
        Bad(group, "smtp_oauth2_token_file \"" + source.TokenFile + "\" is no absolute path");
    // The URL can be empty only with a service account, whose token_uri is checked in Refresh.
    if (!source.TokenUrl.empty() && !IsHttpsUrl(source.TokenUrl))
        Bad(group, "smtp_oauth2_token_url \"" + source.TokenUrl +
                       "\" is no https URL; the token endpoint is only reached over HTTPS");
    if (!source.CaFile.empty()) {
        struct stat info {};
        if (::stat(source.CaFile.c_str(), &info) != 0)
            Bad(group, "smtp_oauth2_ca \"" + source.CaFile + "\" does not exist");
    }
    if (!source.ServiceAccountFile.empty()) {
        if (!source.RefreshTokenFile.empty())
            Bad(group,
                "smtp_oauth2_service_account_file and smtp_oauth2_refresh_token_file exclude "
                "each other");
        if (source.Subject.empty())
            Bad(group,
                "smtp_oauth2_service_account_file needs smtp_oauth2_subject, the mailbox the "
                "service account sends as");
        // Filled in only for a service account; the other grants send no scope when none is set.
        if (source.Scope.empty()) source.Scope = kGoogleMailScope;
        source.Grant = TokenGrant::JwtBearer;
        return true;
    }
    // From here on TokenUrl is set, since there is no service account and one of the two had to be
    // named.
    if (source.ClientId.empty()) Bad(group, "smtp_oauth2_client_id is missing");
    // The presence of this file selects the grant. A client secret is then optional, and Refresh
    // sends it if its file is configured.
    if (!source.RefreshTokenFile.empty()) {
        source.Grant = TokenGrant::RefreshToken;
    } else {
        if (source.ClientSecretFile.empty())
            Bad(group,
                "smtp_oauth2_client_secret_file is missing: the client credentials grant needs "
                "the client's secret (or set smtp_oauth2_refresh_token_file)");
        source.Grant = TokenGrant::ClientCredentials;
    }
    return true;
}

// One unusable group raises an error for the whole file, so callers never get a partial list. The
// log level is set before the groups are checked and therefore takes effect even when one of them
// is refused.
std::vector<TokenSource> ReadTokenSources(const std::string& path) {
    TIniFile ini(path, TIniFile::ReadOnly{});
    // The log obeys the file's log_level, as SendMail's does.
    LogLevel.store(ini.ReadInteger(kConfigurationSection, "log_level", 0));
    std::vector<TokenSource> sources;
    // [Korvalo], then the relay groups its smtp_fallback names, as SendMail tries them.
    std::vector<std::string> groups{kConfigurationSection};
    for (const std::string& name :
         SplitRelayNames(ini.ReadString(kConfigurationSection, "smtp_fallback", "")))
        groups.push_back(RelaySection(name));
    for (const std::string& group : groups) {
        TokenSource source;
        if (!ReadTokenSource(ini, group, source)) continue;
        // Groups that share a token file share its refresh; the first one's keys keep it.
        bool known = false;
        // Compares the paths as text: "/run/token" and "/run//token" count as two files. With the
        // same path in [Korvalo] and a relay group, [Korvalo] wins because it comes first.
        for (const TokenSource& other : sources)
            known = known || other.TokenFile == source.TokenFile;
        if (!known) sources.push_back(source);
    }
    return sources;
}

}  // namespace korvalo
