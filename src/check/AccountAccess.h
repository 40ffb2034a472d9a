// Whether an account (the database server's, "firebird") can use the files the library needs:
// the checks run with that account's own identity, in a child process that takes it, so the
// kernel itself answers (owner, group, mode bits, ACLs, read-only mounts).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/Exception.h"

namespace korvalo {

struct Account {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// The account of that name in the user database; none when there is no such account.
std::optional<Account> FindAccount(const std::string& name);

// One file the library opens and what it does with it.
struct AccessNeed {
    std::string Path;
    bool Read = false;
    bool Write = false;      // opened for writing (appended to or rewritten in place)
    bool Directory = false;  // a directory whose files are read (a CA directory)
    bool Creatable = false;  // the library creates it when it is missing
};

// What the account may do. Each error is 0 when allowed, else the errno of the refusal; -1 when
// not asked.
struct AccessResult {
    bool Exists = false;
    int ReadError = -1;
    int WriteError = -1;
    int CreateError = -1;  // a missing Creatable file: creating it in its directory
};

class AccessCheckError : public Exception {
  public:
    using Exception::Exception;
};

// How the checks can be made from this process: as root by taking the account's identity in a
// child, or directly when this process already is that account; not at all otherwise.
enum class AccessMethod { SwitchUser, AlreadyAccount, Impossible };
AccessMethod AccessMethodFor(const Account& account);

// Runs the checks as `account`. Opens files without creating, truncating or writing anything.
// Raises AccessCheckError when the identity cannot be taken or the method is Impossible.
std::vector<AccessResult> CheckAccess(const Account& account, const std::vector<AccessNeed>& needs);

}  // namespace korvalo
