/*
 * Looks users and groups up in the system's account databases, moves a root process over to a
 * named account, and reads the options that name a file and an account. Each lookup uses the
 * reentrant call with its own buffer, so the functions share no state. A missing id falls back to
 * its number, while a missing name is an error, since there is then no id to switch to.
 */
#include "account.hpp"

#include "exit_status.hpp"
#include "options.hpp"
#include "shown_bytes.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// Room for the strings of one passwd or group entry.
constexpr std::size_t kEntryRoom = 16384;

} // namespace

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> room(kEntryRoom);
    // A return of 0 with a null result means there is no such entry, so both are tested. The name
    // points into `room` and is copied into the returned string before the buffer goes.
    if (::getpwuid_r(uid, &entry, room.data(), room.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> room(kEntryRoom);
    if (::getgrgid_r(gid, &entry, room.data(), room.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

int become_account(const std::string& name, std::string& why) {
    passwd entry{};
    passwd* pw = nullptr;
    std::vector<char> room(kEntryRoom);
    const int err = ::getpwnam_r(name.c_str(), &entry, room.data(), room.size(), &pw);
    if (pw == nullptr) {
        why = "there is no account " + name;
        // An error of 0 means the search worked and found nothing; only a lookup that failed adds
        // its cause.
        if (err != 0) {
            why += std::string(" (") + std::strerror(err) + ")";
        }
        return kAccountFailed;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // Tested before the root check, so root asking for root's own account gets kAccountIsSelf and
    // its groups stay as they are.
    if (::geteuid() == uid) {
        return kAccountIsSelf;
    }
    if (::geteuid() != 0) {
        return kAccountOther;
    }
    // Groups first, then the group, then the user: after setuid nothing else may be changed.
    if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        why = "cannot take on the account " + name + ": " + std::strerror(errno);
        return kAccountFailed;
    }
    return kAccountTaken;
}

std::string current_user_name() {
    return user_name(::geteuid());
}

int read_station_options(int argc, char** argv, std::string_view usage, std::string& file,
                         std::string& account) {
    static constexpr std::array<OptionSpec, 3> kOptions{{
        {nullptr, 'c', true},
        {nullptr, 'u', true},
        {"help", 'h', false},
    }};
    bool help = false;
    const auto each = [&](const OptionSpec& o, std::string_view value, std::string&) {
        if (o.letter == 'h') {
            help = true;
        } else {
            (o.letter == 'c' ? file : account) = value;
        }
        // An option not given leaves the caller's `file` or `account` untouched, so defaults set
        // beforehand stand.
        return 0;
    };
    int first = 0;
    std::string why;
    // Judged before `help`, so a stray argument beside -h gives the usage error.
    if (read_options(argc, argv, kOptions, each, first, why) != 0 || first < argc) {
        print(stderr, (why.empty() ? "unexpected argument " + std::string(argv[first]) : why) +
                          "\n" + std::string(usage));
        return kExitUsage;
    }
    if (help) {
        print(stdout, usage);
        return 1;
    }
    return 0;
}
