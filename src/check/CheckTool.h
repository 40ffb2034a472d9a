// korvalo-check: the settings SendMail would use, whether the server's account can use the files
// it needs, and what the relay offers, with exit codes a script can test. Sends no mail.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvalo {

// Exit codes of korvalo-check. When several checks fail, a relay code (4, 5, 6) is the one
// returned; 1 means only file or account checks failed.
inline constexpr int kCheckOk = 0;
inline constexpr int kCheckFailed = 1;         // a file or account check failed
inline constexpr int kCheckUsage = 2;          // a wrong command line
inline constexpr int kCheckConfiguration = 3;  // the configuration cannot be read or used
inline constexpr int kCheckUnreachable = 4;    // no TCP connection to the relay
inline constexpr int kCheckSessionFailed = 5;  // connected; greeting, TLS or EHLO failed
inline constexpr int kCheckLoginFailed = 6;    // --auth: the login was refused or impossible

struct CheckOptions {
    std::string ConfigFile;  // default /etc/Korvalo.conf
    std::string LogFile;     // default /var/log/Korvalo.log
    std::string User = "firebird";
    bool Relay = true;   // false: --no-relay
    bool Auth = false;   // --auth
    bool Debug = false;  // --debug
    int TimeoutSeconds = 30;
    bool Help = false;
    bool Version = false;
};

// Raises std::invalid_argument with the text for the user.
CheckOptions ParseCheckOptions(const std::vector<std::string>& args);
std::string CheckUsage();

// The checks of `options`, the report on `out`; returns the exit code.
int RunCheck(const CheckOptions& options, std::ostream& out);

// The whole program: options, --help, --version, the checks (errors of the command line on
// `err`). Returns the exit code.
int CheckMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvalo
