/*
 * Runs the checks of a station one after another and gathers their lines in one CheckReport, whose
 * failed flag becomes the result. The settings file is read first, because the device, database,
 * folder and log checks work on what run_settings() holds afterwards. Each check returns at its
 * first failing step, so that one cause does not produce several lines, except the settings check,
 * which reports every warning that concerns it. The access tests ask for the rights of the running
 * process, so it must already be running as the account named in the report. Folders are judged
 * twice: by those rights, then by the service's sandbox.
 */
#include "station_checks.hpp"

#include "account.hpp"
#include "check_report.hpp"
#include "child_process.hpp"
#include "device_path.hpp"
#include "handles.hpp"
#include "portcfg_check.hpp"
#include "settings.hpp"
#include "shown_bytes.hpp"
#include "whole_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kLogLinesShown = 5;

// Gives four octal digits, the first for the setuid, setgid and sticky bits. A regular file's
// 0100640 gives 0, 6, 4, 0 for the shifts 9, 6, 3, 0, so "0640"; the file type bits lie above and
// drop out.
std::string octal_mode(mode_t mode) {
    std::string text;
    for (int shift = 9; shift >= 0; shift -= 3) {
        text += static_cast<char>('0' + ((mode >> shift) & 07));
    }
    return text;
}

std::vector<gid_t> own_groups() {
    // Called with size 0, getgroups only returns the number of groups, which sizes the buffer for
    // the second call. An error (-1) counts as no groups in both calls.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    // POSIX leaves open whether getgroups includes the effective group, so it is added here. It
    // may then be in the list twice, which in_group does not mind and check_account filters out.
    groups.push_back(::getegid());
    return groups;
}

bool in_group(gid_t gid) {
    const auto groups = own_groups();
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// --- the account --------------------------------------------------------------------------

void check_account(CheckReport& r) {
    std::string groups;
    for (const gid_t g : own_groups()) {
        const std::string name = group_name(g);
        // Each name is stored with a space after it, so the search compares whole names: " dialout
        // " does not match inside "dialout2". The first name has no space before it and needs the
        // starts_with test.
        if (groups.find(" " + name + " ") == std::string::npos && !groups.starts_with(name + " ")) {
            groups += name + " ";
        }
    }
    if (!groups.empty()) {
        groups.pop_back();
    }
    ok(r, "account " + r.account,
       "the checks run as " + current_user_name() + " (groups " + groups + ")");
}

// --- port.cfg -----------------------------------------------------------------------------

// portcfg-check's checks of the file, each warning a FAIL line but those about the folders as
// the user running it finds them: the folder checks below make them for the service account.
// False when the file cannot be read (no further checks then need its settings).
bool check_config(CheckReport& r, const std::string& file) {
    CfgCheck check;
    const int result = portcfg_check(file, check);
    const std::string what = "settings " + file;
    if (result == kCheckUnreadable) {
        fail(r, what, r.account + " " + check.error,
             "put the settings there, readable by " + r.account + " (chown root:" + r.account +
                 " " + file + "; chmod 0640 " + file + ")");
        return false;
    }
    int shown = 0;
    for (const CfgFinding& finding : check.findings) {
        // Findings of another severity are passed over, and so are folder warnings, which do not
        // count towards shown either. A file with folder warnings alone therefore still gets the
        // ok line.
        if (finding.severity != kCfgWarning || finding.folder) {
            continue;
        }
        std::string mend = "correct it in " + file;
        mend += " (portcfg-check " + file + " shows what run takes from every line)";
        fail(r, what, finding.text, mend);
        ++shown;
    }
    if (shown == 0) {
        ok(r, what,
           "read as " + current_user_name() + ", portcfg-check finds nothing to warn about");
    }
    // Warnings do not stop the later checks, so those have to cope with settings that are out of
    // range or empty.
    return true;
}

// --- the serial device --------------------------------------------------------------------

void check_device(CheckReport& r, const RunSettings& s) {
    // The setting counts ports from 0 and COMPORT from 1, so com_port 0 is shown as 1. The value
    // is widened before the addition, so that the sum is not made in the setting's own type.
    const long long number = static_cast<long long>(s.com_port) + 1;
    // Only the two known ports are turned into a path. This is a skip, as the line sends the
    // reader to the port.cfg lines for the cause.
    if (s.com_port != 0 && s.com_port != 1) {
        skip(r, "device",
             std::string(cfg_entry(kKeyComPort).key) + " " + std::to_string(number) +
                 " names no port (see port.cfg above)");
        return;
    }
    const std::string path = serial_device_path(s.com_port);
    const std::string what = "device " + path + " (COMPORT = " + std::to_string(number) + ")";
    struct stat link_st {};
    // lstat looks at the name itself, so a missing name fails here while a link without a target
    // gets past and is reported by the stat below, with a different mend.
    if (::lstat(path.c_str(), &link_st) != 0) {
        fail(r, what, std::string("missing (") + std::strerror(errno) + ")",
             "load the board's serial driver so that " + path +
                 " exists, or set COMPORT in port.cfg to the port the instrument is wired to");
        return;
    }
    std::string shown = path;
    if (S_ISLNK(link_st.st_mode)) {
        char target[4096];
        // readlink adds no terminating zero, so the text is built from the returned length. A
        // failure (-1) counts as length 0 and leaves the target empty instead of making a huge
        // size.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        shown += " -> " + std::string(target, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    struct stat st {};
    // stat follows the link and fills a second structure, so the type, owner, mode and device
    // number below are those of the device and not of the link.
    if (::stat(path.c_str(), &st) != 0) {
        fail(r, what, "a link to " + shown + ", which leads nowhere (" + std::strerror(errno) + ")",
             "remove the link and load the board's serial driver");
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        fail(r, what, shown + " is not a character device",
             "remove it (rm " + path +
                 ") and load the board's serial driver, which makes the "
                 "device");
        return;
    }
    const std::string rights = owner_text(st);
    // access answers for the real user and group ids, not the effective ones, so both must be the
    // service account's for this answer to count.
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        const std::string wrong =
            r.account + " cannot open " + shown + " for reading and writing (" + rights + ")";
        const std::string group = group_name(st.st_gid);
        // The order of these cases picks the mend. An account already in the device's group gains
        // nothing from being added again, so a dialout member facing mode 0600 is told to change
        // the mode; a non-member is told to join dialout; a device of another group is to be given
        // dialout first.
        if (in_group(st.st_gid)) {
            fail(r, what, wrong,
                 "let the group read and write it: chmod g+rw " + path +
                     " (a udev rule with MODE=\"0660\" keeps that)");
        } else if (group == "dialout") {
            fail(r, what, wrong, "add the account to the group: adduser " + r.account + " dialout");
        } else {
            fail(r, what, wrong,
                 "give the device the group dialout with mode 0660 (a udev rule with "
                 "GROUP=\"dialout\", MODE=\"0660\")");
        }
        return;
    }
    ok(r, what,
       "character device " + std::to_string(major(st.st_rdev)) + "," +
           std::to_string(minor(st.st_rdev)) + (shown != path ? " (" + shown + ")" : "") + ", " +
           rights + "; " + r.account + " can open it");
}

// --- the folders --------------------------------------------------------------------------

void check_folder(CheckReport& r, const std::string& label, std::string_view key,
                  std::string_view value, const std::string& sandbox) {
    const std::string path = folder_path(value, r.base);
    const std::string what = label + " " + path + " (" + std::string(key) + ")";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // EACCES means that a folder higher up refuses the search, so the folder itself may well
        // exist and creating it would be the wrong advice. Other errors are reported as missing,
        // with the command that creates it for the account.
        if (errno == EACCES) {
            fail(r, what, r.account + " cannot reach it (" + std::strerror(errno) + ")",
                 "let " + r.account +
                     " search every folder above it (chmod o+x on the one "
                     "that is closed)");
        } else {
            fail(r, what, std::string("missing (") + std::strerror(errno) + ")",
                 "install -d -o " + r.account + " -g " + r.account + " " + path);
        }
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(r, what, "not a folder", "set " + std::string(key) + " in port.cfg to a folder");
        return;
    }
    // Creating a file in a folder takes both write and search permission on it; write permission
    // alone is not enough.
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
        fail(r, what, r.account + " cannot write it (" + owner_text(st) + ")",
             "chown " + r.account + " " + path);
        return;
    }
    // An empty text means there is no sandbox to judge, and the account's rights alone decide.
    // This comes after the access test, so the message may say that the account can write there.
    if (!sandbox.empty()) {
        // The sandbox names folders as they are, after links.
        const CHandle<char, &::free> real(::realpath(path.c_str(), nullptr));
        // When realpath gives nothing, the path as configured is judged instead. realpath
        // allocates its result with malloc, hence the handle with free, which has to live until
        // the call has used the text.
        const std::string refusal = sandbox_refusal(real ? real.get() : path, sandbox);
        if (!refusal.empty()) {
            fail(r, what, r.account + " can write it, but " + kServiceUnit + " may not: " + refusal,
                 "systemctl edit " + std::string(kServiceUnit) +
                     " and add [Service] "
                     "ReadWritePaths=" +
                     path + ", or use a folder below /var/lib/collector");
            return;
        }
        ok(r, what, r.account + " can write it, also in the sandbox of " + kServiceUnit);
        return;
    }
    ok(r, what, r.account + " can write it");
}

void check_folders(CheckReport& r, const RunSettings& s) {
    // What the service's sandbox lets it write; nothing to ask without systemd.
    std::string sandbox;
    if (systemd_running()) {
        sandbox = systemctl_show(
            kServiceUnit, {"LoadState", "ProtectSystem", "ProtectHome", "PrivateTmp",
                           "ReadWritePaths", "ReadOnlyPaths", "InaccessiblePaths", "StateDirectory",
                           "LogsDirectory", "CacheDirectory", "RuntimeDirectory"});
        // systemctl show also answers for a unit that is not installed, with LoadState=not-found
        // and default values. Those are not the service's rules, so the text is emptied and
        // check_folder leaves the sandbox out.
        if (property(sandbox, "LoadState") != "loaded") {
            sandbox.clear();
        }
    }
    check_folder(r, "export folder", cfg_entry(kKeySaveData).key, s.save_data.view(), sandbox);
    if (s.send_data.empty()) {
        skip(r, "hand-off folder (" + std::string(cfg_entry(kKeySendData).key) + ")",
             "not set (see port.cfg above)");
    } else {
        // A SENDDATA that names a file, not a folder, is the copy's own name (an uploader that
        // takes one fixed name): what must be writable is the folder it is in.
        const std::string path = folder_path(s.send_data.view(), r.base);
        struct stat st {};
        // True for something that exists and is neither a folder nor a link to one; a link that
        // leads nowhere counts as a file name too. The second stat overwrites st with the link's
        // target, which the last test then judges. A path that does not exist goes to the other
        // branch, where check_folder reports it missing.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            // For "/srv/out/data.txt" the last slash is at 8 and the folder is "/srv/out". For
            // "/data.txt" it is at 0, where substr would give an empty text, so the root is named
            // outright.
            const std::size_t slash = path.rfind('/');
            check_folder(r, "hand-off file " + path + ", its folder", cfg_entry(kKeySendData).key,
                         slash == 0 ? "/" : path.substr(0, slash), sandbox);
        } else {
            check_folder(r, "hand-off folder", cfg_entry(kKeySendData).key, s.send_data.view(),
                         sandbox);
        }
    }
    check_folder(r, "log folder", cfg_entry(kKeyLogPath).key, s.log_path.view(), sandbox);
}

// --- the event log ------------------------------------------------------------------------

void check_log(CheckReport& r, const RunSettings& s) {
    if (s.log_file_name.empty()) {
        skip(r, "event log",
             std::string(cfg_entry(kKeyLogFileName).key) + " is not set (see port.cfg above)");
        return;
    }
    const std::string path =
        folder_path(s.log_path.view(), r.base) + "/" + std::string(s.log_file_name.view());
    const std::string what = "event log " + path;
    struct stat st {};
    // The link itself is looked at, so a symbolic link in place of the log fails the regular file
    // test below, even if its target is a regular file.
    if (::lstat(path.c_str(), &st) != 0) {
        // A log that does not exist yet is normal and passes. Any other error, such as EACCES from
        // a closed log folder, leaves its state unknown and fails.
        if (errno == ENOENT) {
            ok(r, what, "no file yet: no failure reported since it was last rotated");
        } else {
            fail(r, what, std::string("cannot be looked at (") + std::strerror(errno) + ")",
                 "let " + r.account + " search the log folder");
        }
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(r, what, "not a regular file", "remove it (rm " + path + "); run makes it again");
        return;
    }
    // Append permission is asked for without opening the file for writing. Reading is tried
    // separately below, since a file can be writable and still unreadable.
    if (::access(path.c_str(), W_OK) != 0) {
        fail(r, what, r.account + " cannot append to it (" + owner_text(st) + ")",
             "chown " + r.account + " " + path);
        return;
    }
    // O_NONBLOCK keeps the open from waiting for a writer, should a FIFO have taken the file's
    // place since the lstat.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        fail(r, what, r.account + " cannot read it (" + std::strerror(errno) + ")",
             "chmod u+r " + path);
        return;
    }
    // The last lines are within the last few kilobytes.
    constexpr off_t kTail = 8192;
    // A file of 20000 bytes is read from offset 11808, one of 8192 or fewer from its start.
    const off_t size = st.st_size;
    ::lseek(fd.get(), size > kTail ? size - kTail : 0, SEEK_SET);
    const std::string tail = read_all(fd.get());
    std::vector<std::string> lines;
    std::istringstream in(tail);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // After a jump into the file the first line is dropped even if the jump happened to land on
    // its beginning, as that cannot be told from here.
    if (size > kTail && !lines.empty()) {
        lines.erase(lines.begin()); // may have begun in the middle
    }
    if (lines.empty()) {
        ok(r, what, "empty: no failure reported since it was last rotated");
        return;
    }
    // With 12 lines the first one shown is index 7, which leaves five; with three lines it is 0
    // and all three are shown.
    const std::size_t first = lines.size() > kLogLinesShown ? lines.size() - kLogLinesShown : 0;
    ok(r, what, "the last " + std::to_string(lines.size() - first) + " lines:");
    for (std::size_t i = first; i < lines.size(); ++i) {
        more(r, shown_bytes(lines[i]));
    }
}

} // namespace

void ok(CheckReport& r, const std::string& what, const std::string& found) {
    r.out += ok_line(what, found);
}

// Sets the flag that makes the result 1. Nothing here clears it, so a later ok cannot undo an
// earlier failure.
void fail(CheckReport& r, const std::string& what, const std::string& wrong,
          const std::string& mend) {
    r.out += fail_line(what, wrong, mend);
    r.failed = true;
}

void skip(CheckReport& r, const std::string& what, const std::string& why) {
    r.out += skip_line(what, why);
}

// The indent is two characters wider than the status column of the line above, so the text reads
// as belonging to it. The flag is left alone.
void more(CheckReport& r, const std::string& text) {
    r.out += "       " + text + "\n";
}

std::string owner_text(const struct stat& st) {
    return "owner " + user_name(st.st_uid) + ", group " + group_name(st.st_gid) + ", mode " +
           octal_mode(st.st_mode);
}

// The padding makes the status five characters wide, as "FAIL " and "skip " are, so that the
// subjects line up.
std::string ok_line(const std::string& what, const std::string& found) {
    return "ok   " + what + ": " + found + "\n";
}

std::string fail_line(const std::string& what, const std::string& wrong, const std::string& mend) {
    return "FAIL " + what + ": " + wrong + "; mend: " + mend + "\n";
}

std::string skip_line(const std::string& what, const std::string& why) {
    return "skip " + what + ": " + why + "\n";
}

int check_station(const StationCheck& station, std::string& out) {
    CheckReport r;
    r.account = station.account;
    // Set before any check runs, as check_folders and check_log resolve the configured folders
    // against it.
    r.base = folder_of(station.config);
    check_account(r);
    if (check_config(r, station.config)) {
        const RunSettings& s = run_settings();
        check_device(r, s);
        check_database(r, s);
        check_folders(r, s);
        // Must come before the log check: the line for a failed collection tells the reader to
        // look at the event log below.
        check_systemd(r);
        check_log(r, s);
    } else {
        // Each check that needs the settings still gets a line, so the report shows what was left
        // out. These skips do not cause the failure; check_config has already recorded it.
        for (const char* what : {"device", "database", "folders", "event log"}) {
            skip(r, what, "port.cfg cannot be read");
        }
        // The systemd checks take nothing from port.cfg, so they are made even when it cannot be
        // read.
        check_systemd(r);
    }
    out += r.out;
    return r.failed ? 1 : 0;
}
