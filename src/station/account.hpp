// The service account of the collection, and the options of the tools a technician starts on a
// station (collector-check, collector-try).
//
// Both programs are started by a technician, as root or as the service account. Started as
// root they take on the service account (its user, its group and the supplementary groups
// /etc/group gives it) before they look at anything, so that the device, the folders and the
// database answer as they do for `run`, whose service runs as that account.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// The account the collection runs as, unless -u names another one.
inline constexpr const char* kServiceAccount = "collector";

// Results of become_account.
inline constexpr int kAccountTaken = 0;   // the process now runs as the account
inline constexpr int kAccountIsSelf = 1;  // it already was the account
inline constexpr int kAccountOther = 2;   // not root and not the account: nothing changed
inline constexpr int kAccountFailed = -1; // no such account, or the switch failed (`why`)

// As root: takes on `name` for good (groups, group, user). Otherwise tells whether the
// process already is that account.
int become_account(const std::string& name, std::string& why);

// The name of the user the process runs as (its effective user id).
std::string current_user_name();

// The names of a user and a group id; the number when there is no such entry.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

// Reads the options both programs take, -c FILE and -u ACCOUNT, into `file` and `account`:
// 0 read; 1 help asked (`usage` shown on standard output); kExitUsage (2) wrong arguments (what
// was wrong and `usage` shown on standard error).
int read_station_options(int argc, char** argv, std::string_view usage, std::string& file,
                         std::string& account);
