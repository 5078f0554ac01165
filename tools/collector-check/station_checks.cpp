/*
 * Checks a collector installation from the outside and gathers the findings as one text of ok,
 * FAIL and skip lines, where a FAIL line also says how to mend it. check_station drives the pass:
 * it resets the shared state c, has the settings file examined first, and lets the device,
 * database, folder and log checks work from run_settings() only when that file could be read. The
 * checks report through ok, fail and skip, which append to c.out, and a single fail makes the
 * whole pass return 1. The systemd checks need no settings and run in either case. What systemctl
 * show prints is used twice, to judge the timer and the last run, and to work out in
 * sandbox_refusal whether the service may write a folder that the account itself can write.
 */
#include "station_checks.hpp"

#include "child_process.hpp"
#include "db_session.hpp"
#include "device_path.hpp"
#include "handles.hpp"
#include "portcfg_check.hpp"
#include "settings.hpp"
#include "station.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kTimerUnit = "collector.timer";
constexpr const char* kServiceUnit = "collector.service";
constexpr const char* kSchemaFile = "/usr/share/collector/schema.sql";
constexpr const char* kConvertFile = "/usr/share/collector/convert-table.sql";
constexpr std::size_t kLogLinesShown = 5;

// The table's columns in the order run relies on: the insert names the record's columns, the
// duplicate check reads the row's kStopDateRowIndex, the export orders by the id.
const std::vector<std::string_view> kColumns = [] {
    // The id goes in first, so record column i stands at i + 1 here. check_table relies on
    // kColumns[0] being the id when it leaves that column out of the byte and width checks.
    std::vector<std::string_view> names{kIdColumn};
    for (const auto& column : kRecordColumns) {
        names.push_back(column.name);
    }
    return names;
}();

// Character sets in which every byte 0x01 to 0xFF is a character of its own, so that any
// byte of a reply can be stored and comes back unchanged.
constexpr std::array<std::string_view, 2> kEveryByteSets = {"latin1", "binary"};
// Data types that hold raw bytes. information_schema gives such columns no character set, so
// check_table judges them by type against this list instead of by set.
constexpr std::array<std::string_view, 6> kByteTypes = {"binary", "varbinary",  "tinyblob",
                                                        "blob",   "mediumblob", "longblob"};

// State of one pass. After the reset in check_station, failed only ever goes from false to true,
// so a later ok cannot hide an earlier FAIL.
struct Checking {
    std::string out;
    bool failed = false;
    std::string account;
    std::string base; // folder of port.cfg: run's working folder
};

// The checks in this namespace share this one object instead of passing it along, so two passes
// must not run at the same time.
Checking c;

void ok(const std::string& what, const std::string& found) {
    c.out += ok_line(what, found);
}
// The one place that sets failed. skip leaves it alone, so a check that could not be made does not
// turn the result into a failure.
void fail(const std::string& what, const std::string& wrong, const std::string& mend) {
    c.out += fail_line(what, wrong, mend);
    c.failed = true;
}
void skip(const std::string& what, const std::string& why) {
    c.out += skip_line(what, why);
}
// A line that belongs to the check above it.
void more(const std::string& text) {
    c.out += "       " + text + "\n";
}

// Four octal digits, highest first: the shifts 9, 6, 3 and 0 pick out the special bits, owner,
// group and others. The file type bits above them are dropped, so st_mode 0100640 gives "0640".
std::string octal_mode(mode_t mode) {
    std::string text;
    for (int shift = 9; shift >= 0; shift -= 3) {
        text += static_cast<char>('0' + ((mode >> shift) & 07));
    }
    return text;
}

// Asks getgroups for the count first and then for the ids; a failure of either call leaves no
// supplementary groups. The effective group is added by hand because POSIX leaves open whether
// getgroups includes it, so it may appear twice in the result.
std::vector<gid_t> own_groups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    groups.push_back(::getegid());
    return groups;
}

bool in_group(gid_t gid) {
    const auto groups = own_groups();
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string owner_text(const struct stat& st) {
    return "owner " + user_name(st.st_uid) + ", group " + group_name(st.st_gid) + ", mode " +
           octal_mode(st.st_mode);
}

// --- the account --------------------------------------------------------------------------

void check_account() {
    std::string groups;
    for (const gid_t g : own_groups()) {
        const std::string name = group_name(g);
        // Drops repeated groups by looking for the name with its separators. The spaces matter:
        // with "admin dialout " gathered so far, "adm " is still seen as new. The first name has
        // no space before it, hence the separate starts_with.
        if (groups.find(" " + name + " ") == std::string::npos && !groups.starts_with(name + " ")) {
            groups += name + " ";
        }
    }
    if (!groups.empty()) {
        groups.pop_back();
    }
    ok("account " + c.account,
       "the checks run as " + current_user_name() + " (groups " + groups + ")");
}

// --- port.cfg -----------------------------------------------------------------------------

// Warnings of portcfg-check about the three folders: the folder checks below make them for
// the service account.
bool is_folder_warning(std::string_view w) {
    for (const int code : {kKeySaveData, kKeySendData, kKeyLogPath}) {
        // A warning counts as a folder warning only when the key is followed by "folder " or by a
        // quoted value. Warnings about these keys that are worded otherwise are still shown by
        // check_config.
        const std::string key = std::string(cfg_entry(code).key) + " ";
        if (w.starts_with(key) && (w.substr(key.size()).starts_with("folder ") ||
                                   w.substr(key.size()).starts_with("\""))) {
            return true;
        }
    }
    return false;
}

// portcfg-check's checks of the file; false when it cannot be read (no further checks then
// need its settings).
bool check_config(const std::string& file) {
    std::string report;
    const int result = portcfg_check(file, report);
    const std::string what = "settings " + file;
    if (result == kCheckUnreadable) {
        std::string why = report;
        // Cuts away everything before "cannot read", so that the text continues the account's name
        // as a sentence: "x: cannot read y" becomes "cannot read y". A report worded differently
        // is used whole.
        const auto colon = why.find(": cannot read ");
        if (colon != std::string::npos) {
            why = why.substr(colon + 2);
        }
        // fail_line puts the mend behind this text on the same line, so the report's closing
        // newlines have to go.
        while (!why.empty() && why.back() == '\n') {
            why.pop_back();
        }
        fail(what, c.account + " " + why,
             "put the settings there, readable by " + c.account + " (chown root:" + c.account +
                 " " + file + "; chmod 0640 " + file + ")");
        return false;
    }
    std::istringstream lines(report);
    std::string line;
    int shown = 0;
    while (std::getline(lines, line)) {
        constexpr std::string_view prefix = "warning: ";
        if (!line.starts_with(prefix)) {
            continue;
        }
        const std::string warning = line.substr(prefix.size());
        // Leaves folder warnings to check_folders, which tests the same folders with the rights of
        // this process and can give a more exact mend. They do not count in shown either.
        if (is_folder_warning(warning)) {
            continue;
        }
        std::string mend = "correct it in " + file;
        mend += " (portcfg-check " + file + " shows what run takes from every line)";
        fail(what, warning, mend);
        ++shown;
    }
    if (shown == 0) {
        ok(what, "read as " + current_user_name() + ", portcfg-check finds nothing to warn about");
    }
    // Warnings fail the pass but do not stop it: the file was read, so the later checks still have
    // settings to work with.
    return true;
}

// --- the serial device --------------------------------------------------------------------

void check_device(const RunSettings& s) {
    // com_port counts from 0 while COMPORT in the file counts from 1, so 0 is shown as 1. Widening
    // before the addition keeps the largest value from overflowing.
    const long long number = static_cast<long long>(s.com_port) + 1;
    if (s.com_port != 0 && s.com_port != 1) {
        skip("device", std::string(cfg_entry(kKeyComPort).key) + " " + std::to_string(number) +
                           " names no port (see port.cfg above)");
        return;
    }
    const std::string path = serial_device_path(s.com_port);
    const std::string what = "device " + path + " (COMPORT = " + std::to_string(number) + ")";
    // Looks at the name itself first, without following a link. That separates a name that does
    // not exist from a link whose target is gone; the two need different mends.
    struct stat link_st {};
    if (::lstat(path.c_str(), &link_st) != 0) {
        fail(what, std::string("missing (") + std::strerror(errno) + ")",
             "load the board's serial driver so that " + path +
                 " exists, or set COMPORT in port.cfg to the port the instrument is wired to");
        return;
    }
    std::string shown = path;
    if (S_ISLNK(link_st.st_mode)) {
        char target[4096];
        // readlink writes no terminating zero, so the text is built from the returned length. A
        // failure gives -1, which becomes an empty target instead of a huge size.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        shown += " -> " + std::string(target, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    // This call follows links. The name is known to exist by now, so a failure here is put down to
    // the link's target.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail(what, "a link to " + shown + ", which leads nowhere (" + std::strerror(errno) + ")",
             "remove the link and load the board's serial driver");
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        fail(what, shown + " is not a character device",
             "remove it (rm " + path +
                 ") and load the board's serial driver, which makes the "
                 "device");
        return;
    }
    const std::string rights = owner_text(st);
    // Asks for the rights without opening the port, so a collection that is using the line is not
    // disturbed.
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        const std::string wrong =
            c.account + " cannot open " + shown + " for reading and writing (" + rights + ")";
        const std::string group = group_name(st.st_gid);
        // Picks the mend by the cause. An account already in the device's group is held back by
        // the mode; outside it, joining is advised only when the group is dialout. For another
        // group, such as root, the device is to change its group, so that the account does not
        // gain that group's other rights.
        if (in_group(st.st_gid)) {
            fail(what, wrong,
                 "let the group read and write it: chmod g+rw " + path +
                     " (a udev rule with MODE=\"0660\" keeps that)");
        } else if (group == "dialout") {
            fail(what, wrong, "add the account to the group: adduser " + c.account + " dialout");
        } else {
            fail(what, wrong,
                 "give the device the group dialout with mode 0660 (a udev rule with "
                 "GROUP=\"dialout\", MODE=\"0660\")");
        }
        return;
    }
    ok(what, "character device " + std::to_string(major(st.st_rdev)) + "," +
                 std::to_string(minor(st.st_rdev)) + (shown != path ? " (" + shown + ")" : "") +
                 ", " + rights + "; " + c.account + " can open it");
}

// --- the database -------------------------------------------------------------------------

std::string db_mend(unsigned code, const RunSettings& s) {
    const std::string user = std::string(s.local_db_user.view());
    const std::string base = std::string(s.local_db_name.view());
    // Codes from 1000 are answers of the server, codes from 2000 come from the client library. The
    // first kind is mended by rights, password or name, the second by getting the server to run.
    switch (code) {
    case 1045: // access denied (password)
        return "set LOCAL_PASS in port.cfg to the password of the database user '" + user +
               "'@'localhost'";
    case 1698: // access denied (identified by another system user)
        return "start collector-check as root or " + c.account +
               ", whose database user it is, or give '" + user +
               "'@'localhost' a password and set LOCAL_PASS";
    case 1044: // no rights on the database
        return "GRANT SELECT, INSERT ON `" + base + "`.* TO '" + user + "'@'localhost'";
    case 1049: // unknown database
        return "set LOCAL_BASE in port.cfg to the collector's database, or create it and load " +
               std::string(kSchemaFile);
    case 2002: // no server on the socket
    case 2003:
    case 2006:
    case 2013:
        return "start the database server (systemctl start mariadb)";
    default:
        return "connect by hand to see more: mysql --user=" + user + " -p " + base;
    }
}

// Rows of `sql` as texts (NULL as an empty text); false with `error` when it fails.
bool query_rows(MYSQL* db, const std::string& sql, std::vector<std::vector<std::string>>& rows,
                std::string& error) {
    // Emptied before the query, so callers can reuse one vector and find no rows of an earlier
    // statement in it, even after a failure.
    rows.clear();
    if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
        error = mysql_error(db);
        return false;
    }
    // Fetches the whole result at once, which leaves the connection free for the next statement.
    const MysqlResultPtr result(mysql_store_result(db));
    if (!result) {
        // A null result has two meanings: with no fields the statement simply returns no rows and
        // has succeeded, otherwise fetching the result failed.
        if (mysql_field_count(db) == 0) {
            return true;
        }
        error = mysql_error(db);
        return false;
    }
    const unsigned fields = mysql_num_fields(result.get());
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // The lengths belong to the row just fetched and must be asked for again each time. With
        // them a value containing a zero byte is copied whole.
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        std::vector<std::string> values;
        for (unsigned i = 0; i < fields; ++i) {
            values.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : "");
        }
        rows.push_back(std::move(values));
    }
    return true;
}

// Compares exactly, including upper and lower case. Taking the container as auto lets it serve the
// fixed arrays of string views as well as the vectors of strings.
bool any_of_names(std::string_view name, const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) {
        text += (text.empty() ? "" : ", ") + n;
    }
    return text;
}

// Works from the structure to the details. An unreadable or absent table, a missing column or a
// misplaced stop date ends the check at once, because the later steps would build on it. Character
// sets, widths and the unique index are then reported independently of each other, and the rights
// come last.
void check_table(MYSQL* db, const std::string& base) {
    const std::string what = "table measurement";
    const std::string reload = "load the table from " + std::string(kSchemaFile) +
                               " (rename the old one first to keep its rows)";
    const std::string convert = "convert the table, keeping its rows, as the database's "
                                "administrator: mysql " +
                                base + " < " + std::string(kConvertFile);
    std::vector<std::vector<std::string>> columns;
    std::string error;
    // In each row, index 0 is the name, 1 the character set (empty for none), 2 the data type and
    // 3 the length in characters (0 for none). Ordering by position makes the index in columns
    // equal to the column's place in the table, which the stop date check below depends on.
    if (!query_rows(db,
                    "SELECT COLUMN_NAME, IFNULL(CHARACTER_SET_NAME, ''), DATA_TYPE, "
                    "IFNULL(CHARACTER_MAXIMUM_LENGTH, 0) FROM information_schema.COLUMNS "
                    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'measurement' "
                    "ORDER BY ORDINAL_POSITION",
                    columns, error)) {
        fail(what, "cannot read its columns (" + error + ")", reload);
        return;
    }
    if (columns.empty()) {
        fail(what, "missing, or " + c.account + "'s database user may not see it", reload);
        return;
    }
    std::vector<std::string> missing;
    // Looks only for absent names. Further columns are allowed, and where a column stands does not
    // matter here.
    for (const auto name : kColumns) {
        const bool found = std::any_of(columns.begin(), columns.end(),
                                       [&](const auto& col) { return col[0] == name; });
        if (!found) {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty()) {
        fail(what,
             "no column " + joined(missing) +
                 " (run inserts into all twelve record "
                 "columns and the export orders by "
                 "MeasurementId)",
             reload);
        return;
    }
    static_assert(kStopDateRowIndex == 5, "the line below calls it the sixth column");
    const std::string stopdate(kRecordColumns[kStopDateColumn].name);
    const std::string index = std::to_string(kStopDateRowIndex);
    // A table can have all its columns and still fail here: one extra column placed ahead of the
    // stop date moves it from index 5 to 6. The size is tested first so that the index is valid.
    if (columns.size() <= kStopDateRowIndex || columns[kStopDateRowIndex][0] != stopdate) {
        fail(what,
             stopdate + " is not the sixth column (index " + index +
                 "), where the duplicate check reads the stored stop date",
             reload);
        return;
    }
    ok(what, std::to_string(columns.size()) + " columns, " + stopdate + " at index " + index);

    std::vector<std::string> not_every_byte;
    std::vector<std::string> too_narrow;
    std::vector<std::string> sets;
    for (const auto& col : columns) {
        // Passes over the id and any column the program does not know, since neither receives the
        // text of a record field.
        if (col[0] == kColumns[0] || !any_of_names(col[0], kColumns)) {
            continue;
        }
        // With a character set, the set decides; without one, the type does. A varchar in utf8mb4
        // fails, a varbinary passes through kByteTypes, and an int fails because it has no set and
        // its type is not listed.
        const bool every_byte = col[1].empty() ? any_of_names(col[2], kByteTypes)
                                               : any_of_names(col[1], kEveryByteSets);
        if (!every_byte) {
            not_every_byte.push_back(col[0] + " (" + (col[1].empty() ? col[2] : col[1]) + ")");
        } else if (!any_of_names(col[1].empty() ? col[2] : col[1], sets)) {
            sets.push_back(col[1].empty() ? col[2] : col[1]);
        }
        // blob and text types are exempt whatever length they report. A column that holds no
        // characters, such as a number or a date, has length 0 from the query and so counts as too
        // narrow.
        if (std::strtoul(col[3].c_str(), nullptr, 10) < kFieldWidth && !col[2].ends_with("blob") &&
            !col[2].ends_with("text")) {
            too_narrow.push_back(col[0] + " (" + col[3] + ")");
        }
    }
    if (!not_every_byte.empty()) {
        fail(what + " character set",
             "not every byte is a character in column " + joined(not_every_byte) +
                 ": a reply byte such as 0xE9 makes the insert fail",
             convert);
    } else {
        ok(what + " character set", "columns 1 to 12 take every byte (" + joined(sets) + ")");
    }
    // Sufficient width gets no line of its own; only a failure is reported.
    if (!too_narrow.empty()) {
        fail(what + " widths",
             "column " + joined(too_narrow) + " holds fewer than " + std::to_string(kFieldWidth) +
                 " characters, the width of a "
                 "record field",
             reload);
    }

    std::vector<std::vector<std::string>> unique;
    // STATISTICS has one row for each column of an index, so COUNT(*) = 1 admits only indexes on a
    // single column. An index on stopdate plus another column would let the same date in twice.
    // SUB_PART is set for an index on a prefix, which would refuse different dates that begin
    // alike. The MAX calls merely read the one row of the group.
    if (!query_rows(db,
                    "SELECT INDEX_NAME FROM information_schema.STATISTICS "
                    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'measurement' "
                    "AND NON_UNIQUE = 0 GROUP BY INDEX_NAME "
                    "HAVING COUNT(*) = 1 AND MAX(COLUMN_NAME) = 'stopdate' "
                    "AND MAX(SUB_PART) IS NULL",
                    unique, error)) {
        fail(what + " unique stop date", "cannot read its indexes (" + error + ")", reload);
    } else if (unique.empty()) {
        fail(what + " unique stop date",
             "no unique index on stopdate alone, so nothing but the program keeps a stop date "
             "from being stored twice",
             convert + " (it lists the rows to remove first when a stop date repeats)");
    } else {
        ok(what + " unique stop date", "unique index " + unique[0][0] + " on stopdate");
    }

    // EXPLAIN needs the rights of the statement it explains and runs nothing.
    std::string insert = "EXPLAIN " + record_insert_head();
    // Completes the statement begun by record_insert_head with one empty text per record column;
    // three columns would give '', '', ''. The number of values has to match the columns named
    // there, or the server refuses the statement for that instead of for missing rights.
    for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
        insert += i > 0 ? ", ''" : "''";
    }
    insert += ")";
    std::vector<std::vector<std::string>> ignored;
    // Tries reading, then inserting, and stops at the first refusal, since the one GRANT in the
    // mend covers both.
    for (const auto& [statement, verb] :
         {std::pair<std::string, std::string>{"EXPLAIN " + stopdate_query_head() + "''", "read"},
          std::pair<std::string, std::string>{insert, "insert into"}}) {
        if (!query_rows(db, statement, ignored, error)) {
            std::string wrong = "the database user may not " + verb;
            wrong += " it (" + error + ")";
            fail(what + " rights", wrong,
                 "GRANT SELECT, INSERT ON measurement TO the user of LOCAL_USER");
            return;
        }
    }
    ok(what + " rights", "the database user may read it and insert into it");
}

void check_database(const RunSettings& s) {
    const std::string what = "database " + std::string(s.local_db_name.view()) + " as " +
                             std::string(s.local_db_user.view());
    DbConnection db;
    DbError error;
    if (db_connect(db, local_db_target(s), error) != kDbDone) {
        fail(what, "cannot connect (" + error.text + ")", db_mend(error.code, s));
        // Gives the table a line of its own, so the report shows that it was not looked at rather
        // than leaving it out.
        skip("table measurement", "the database cannot be reached");
        return;
    }
    ok(what, std::string("reachable (server ") + mysql_get_server_info(db.handle.get()) + ")");
    check_table(db.handle.get(), std::string(s.local_db_name.view()));
}

// --- systemd ------------------------------------------------------------------------------

bool systemd_running() {
    // This directory exists only while systemd is the running init. Finding the systemctl program
    // would not prove that, as it can be installed in a container or beside another init.
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// `systemctl show UNIT -p ...` as KEY=value lines; empty when it cannot be run.
std::string systemctl_show(const char* unit, const std::vector<std::string>& properties) {
    const char* program =
        ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    std::vector<std::string> argv = {program, "show", unit};
    for (const auto& p : properties) {
        argv.push_back("--property=" + p);
    }
    // A file in memory takes output of any length, so the child can finish before anything is
    // read. A pipe would have to be emptied while the child still runs, or it could fill up and
    // block it.
    UniqueFd out(::memfd_create("systemctl", MFD_CLOEXEC));
    if (!out || run_child(argv, out.get(), 30) != 0) {
        return {};
    }
    // The child writes through the same open file, so the offset stands behind its output. Without
    // going back to 0 the loop would find the end at once and return an empty text.
    std::string text;
    char buf[4096];
    ::lseek(out.get(), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The character after the key must be "=", so "Result" does not match a line "ResultX=1"; the size
// test keeps that look-up inside the line. An absent key and an empty value both give an empty
// text, and callers cannot tell them apart.
std::string property(const std::string& shown, std::string_view key) {
    std::istringstream lines(shown);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// --- the folders --------------------------------------------------------------------------

void check_folder(const std::string& label, std::string_view key, std::string_view value,
                  const std::string& sandbox) {
    const std::string path = folder_path(value, c.base);
    const std::string what = label + " " + path + " (" + std::string(key) + ")";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == EACCES) {
            fail(what, c.account + " cannot reach it (" + std::strerror(errno) + ")",
                 "let " + c.account +
                     " search every folder above it (chmod o+x on the one "
                     "that is closed)");
        } else {
            fail(what, std::string("missing (") + std::strerror(errno) + ")",
                 "install -d -o " + c.account + " -g " + c.account + " " + path);
        }
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(what, "not a folder", "set " + std::string(key) + " in port.cfg to a folder");
        return;
    }
    // Making a file in a folder takes both write and search permission. Reading the folder is not
    // asked for.
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
        fail(what, c.account + " cannot write it (" + owner_text(st) + ")",
             "chown " + c.account + " " + path);
        return;
    }
    // An empty sandbox means that nothing is known of the service's limits, and then the account's
    // own rights settle the matter.
    if (!sandbox.empty()) {
        // The sandbox names folders as they are, after links.
        const CHandle<char, &::free> real(::realpath(path.c_str(), nullptr));
        // Judges the resolved path: a folder below /var/lib that is a link into /home is held
        // against the rules for /home. If realpath fails, the path is used as it was set. realpath
        // allocates its result, which the handle gives back with free.
        const std::string refusal = sandbox_refusal(real ? real.get() : path, sandbox);
        if (!refusal.empty()) {
            fail(what, c.account + " can write it, but " + kServiceUnit + " may not: " + refusal,
                 "systemctl edit " + std::string(kServiceUnit) +
                     " and add [Service] "
                     "ReadWritePaths=" +
                     path + ", or use a folder below /var/lib/collector");
            return;
        }
        ok(what, c.account + " can write it, also in the sandbox of " + kServiceUnit);
        return;
    }
    ok(what, c.account + " can write it");
}

void check_folders(const RunSettings& s) {
    // What the service's sandbox lets it write; nothing to ask without systemd.
    std::string sandbox;
    if (systemd_running()) {
        sandbox = systemctl_show(
            kServiceUnit, {"LoadState", "ProtectSystem", "ProtectHome", "PrivateTmp",
                           "ReadWritePaths", "ReadOnlyPaths", "InaccessiblePaths", "StateDirectory",
                           "LogsDirectory", "CacheDirectory", "RuntimeDirectory"});
        // systemctl show also answers for a unit that does not exist, with default values. Those
        // say nothing about the real service, so they are thrown away and check_folder tests the
        // account's rights alone.
        if (property(sandbox, "LoadState") != "loaded") {
            sandbox.clear();
        }
    }
    check_folder("export folder", cfg_entry(kKeySaveData).key, s.save_data.view(), sandbox);
    if (s.send_data.empty()) {
        skip("hand-off folder (" + std::string(cfg_entry(kKeySendData).key) + ")",
             "not set (see port.cfg above)");
    } else {
        check_folder("hand-off folder", cfg_entry(kKeySendData).key, s.send_data.view(), sandbox);
    }
    check_folder("log folder", cfg_entry(kKeyLogPath).key, s.log_path.view(), sandbox);
}

void check_systemd() {
    if (!systemd_running()) {
        skip("timer " + std::string(kTimerUnit),
             "systemd does not run here (collections started by cron?)");
        skip("last collection", "systemd does not run here, so it keeps no record of runs");
        return;
    }
    const std::string timer = systemctl_show(
        kTimerUnit, {"LoadState", "UnitFileState", "ActiveState", "NextElapseUSecRealtime"});
    const std::string what = "timer " + std::string(kTimerUnit);
    // An empty answer is taken out first, because property would return empty texts and the timer
    // would be called not installed. Each further branch presumes the ones before it: only a
    // loaded timer is asked whether it is enabled, and only an enabled one whether it is active.
    if (timer.empty()) {
        skip(what, "systemctl show gives no answer");
    } else if (property(timer, "LoadState") != "loaded") {
        fail(what, "not installed (" + property(timer, "LoadState") + ")",
             "install the collector package, which brings the timer");
    } else if (property(timer, "UnitFileState") != "enabled") {
        fail(what, "not enabled (" + property(timer, "UnitFileState") + ")",
             "systemctl enable --now " + std::string(kTimerUnit));
    } else if (property(timer, "ActiveState") != "active") {
        fail(what, "enabled but " + property(timer, "ActiveState"),
             "systemctl start " + std::string(kTimerUnit));
    } else {
        // Can be empty, for instance when a timer has only monotonic triggers, and is then left
        // out of the line.
        const std::string next = property(timer, "NextElapseUSecRealtime");
        ok(what, "enabled and active" + (next.empty() ? std::string() : ", next " + next));
    }

    const std::string service =
        systemctl_show(kServiceUnit, {"Result", "ExecMainStatus", "ExecMainStartTimestamp",
                                      "ExecMainExitTimestamp", "ActiveState"});
    if (service.empty()) {
        skip("last collection", "systemctl show gives no answer");
        return;
    }
    // systemd keeps this in memory and fills it when the main process starts, so an empty value
    // after a boot means no run yet, which is no failure.
    const std::string started = property(service, "ExecMainStartTimestamp");
    if (started.empty()) {
        ok("last collection", "none since the machine started");
        return;
    }
    // A oneshot service stays in "activating" while its command runs. This has to be settled
    // before the result is read, because there is no end or exit status of the current run yet.
    if (property(service, "ActiveState") == "activating") {
        ok("last collection", "one is running, started " + started);
        return;
    }
    const std::string result = property(service, "Result");
    const std::string status = property(service, "ExecMainStatus");
    const std::string ended = property(service, "ExecMainExitTimestamp");
    // Both values must agree. A timeout or a signal shows in Result, while a unit can declare a
    // non-zero exit status to be a success, which only ExecMainStatus then reveals.
    if (result != "success" || status != "0") {
        fail("last collection",
             "started " + started + ", ended " + ended + " with " + result + ", exit status " +
                 status,
             "read the event log below and try one with collector-try");
    } else {
        ok("last collection", "ended " + ended + " with exit status 0");
    }
}

// --- the event log ------------------------------------------------------------------------

void check_log(const RunSettings& s) {
    if (s.log_file_name.empty()) {
        skip("event log",
             std::string(cfg_entry(kKeyLogFileName).key) + " is not set (see port.cfg above)");
        return;
    }
    const std::string path =
        folder_path(s.log_path.view(), c.base) + "/" + std::string(s.log_file_name.view());
    const std::string what = "event log " + path;
    struct stat st {};
    // Does not follow links, so a link under this name fails the test for a regular file below,
    // even if it leads to one.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            ok(what, "no file yet: no failure reported since it was last rotated");
        } else {
            fail(what, std::string("cannot be looked at (") + std::strerror(errno) + ")",
                 "let " + c.account + " search the log folder");
        }
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(what, "not a regular file", "remove it (rm " + path + "); run makes it again");
        return;
    }
    if (::access(path.c_str(), W_OK) != 0) {
        fail(what, c.account + " cannot append to it (" + owner_text(st) + ")",
             "chown " + c.account + " " + path);
        return;
    }
    // O_NONBLOCK changes nothing for a regular file, but if a FIFO took the name after the lstat,
    // the open would otherwise wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        fail(what, c.account + " cannot read it (" + std::strerror(errno) + ")",
             "chmod u+r " + path);
        return;
    }
    // The last lines are within the last few kilobytes.
    constexpr off_t kTail = 8192;
    // The size only sets where reading starts: 10000 bytes start at 1808, and up to 8192 bytes are
    // read from the beginning. Reading goes on to the end of the file, so lines added since the
    // lstat are included.
    const off_t size = st.st_size;
    ::lseek(fd.get(), size > kTail ? size - kTail : 0, SEEK_SET);
    std::string tail;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
        tail.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    std::istringstream in(tail);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Only needed when reading began past the start of the file; a shorter file keeps its first
    // line.
    if (size > kTail && !lines.empty()) {
        lines.erase(lines.begin()); // may have begun in the middle
    }
    if (lines.empty()) {
        ok(what, "empty: no failure reported since it was last rotated");
        return;
    }
    // With 12 lines this is 7, so the lines at index 7 to 11 are shown. With five or fewer it is 0
    // and all are shown, without the subtraction going below zero.
    const std::size_t first = lines.size() > kLogLinesShown ? lines.size() - kLogLinesShown : 0;
    ok(what, "the last " + std::to_string(lines.size() - first) + " lines:");
    for (std::size_t i = first; i < lines.size(); ++i) {
        more(shown_bytes(lines[i]));
    }
}

} // namespace

namespace {

// The entries of a list property, without the "-" (or "+", ":") that marks optional ones.
std::vector<std::string> path_list(const std::string& text, const std::string& prefix) {
    std::vector<std::string> paths;
    std::istringstream in(text);
    for (std::string entry; in >> entry;) {
        // Loops because marks can be combined, as in "-+/srv". An entry without a leading slash
        // gets the prefix: "collector" with "/var/lib/" becomes "/var/lib/collector".
        while (!entry.empty() && (entry[0] == '-' || entry[0] == '+' || entry[0] == ':')) {
            entry.erase(0, 1);
        }
        if (!entry.empty()) {
            paths.push_back(entry[0] == '/' ? entry : prefix + entry);
        }
    }
    return paths;
}

// Compares whole path components of absolute paths without a trailing slash. "/var/lib/collector2"
// is not below "/var/lib/collector", since the next character is "2" and not "/". The root needs
// its own case because it already ends in the slash. Past the equality test the path is longer
// than the folder, so the index is valid.
bool below(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return true;
    }
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool below_any(const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& f) { return below(path, f); });
}

} // namespace

// Returns why the service may not write the path, or an empty text when no rule refuses it. The
// order of the rules decides: hidden paths, home folders and the private /tmp refuse even what a
// writable list names, while the writable lists win over ReadOnlyPaths and ProtectSystem. The path
// should have its links resolved, and shown must hold the properties read here, as an absent one
// counts as not set.
std::string sandbox_refusal(const std::string& path, const std::string& shown) {
    const auto list = [&](std::string_view key, const std::string& prefix = "") {
        return path_list(property(shown, key), prefix);
    };
    if (below_any(path, list("InaccessiblePaths"))) {
        return "InaccessiblePaths hides it";
    }
    const std::string home = property(shown, "ProtectHome");
    if ((home == "yes" || home == "read-only" || home == "tmpfs") &&
        below_any(path, {"/home", "/root", "/run/user"})) {
        return "ProtectHome=" + home + " hides it";
    }
    if (property(shown, "PrivateTmp") == "yes" && below_any(path, {"/tmp", "/var/tmp"})) {
        return "PrivateTmp=yes gives the service a /tmp of its own, whose files nobody else "
               "sees and which is emptied after each run";
    }
    // The four directory properties give names relative to a fixed root and are writable for the
    // service just like ReadWritePaths. With StateDirectory=collector, /var/lib/collector/out is
    // accepted here even under ProtectSystem=strict, whereas /srv/out goes on and is refused.
    std::vector<std::string> writable = list("ReadWritePaths");
    for (const auto& [key, prefix] :
         {std::pair<std::string_view, std::string>{"StateDirectory", "/var/lib/"},
          {"LogsDirectory", "/var/log/"},
          {"CacheDirectory", "/var/cache/"},
          {"RuntimeDirectory", "/run/"}}) {
        const auto more = list(key, prefix);
        writable.insert(writable.end(), more.begin(), more.end());
    }
    if (below_any(path, writable)) {
        return {};
    }
    if (below_any(path, list("ReadOnlyPaths"))) {
        return "ReadOnlyPaths makes it read-only";
    }
    const std::string system = property(shown, "ProtectSystem");
    if (system == "strict" && !below_any(path, {"/dev", "/proc", "/sys"})) {
        return "ProtectSystem=strict makes it read-only";
    }
    // "full" covers /etc in addition to what "yes" covers, so a folder below /etc is refused under
    // "full" and accepted under "yes".
    if ((system == "full" && below_any(path, {"/usr", "/boot", "/efi", "/etc"})) ||
        ((system == "yes" || system == "true") && below_any(path, {"/usr", "/boot", "/efi"}))) {
        return "ProtectSystem=" + system + " makes it read-only";
    }
    return {};
}

// The three line heads are each five characters wide, so the subjects line up in the report. These
// builders leave c alone; setting the result is up to fail.
std::string ok_line(const std::string& what, const std::string& found) {
    return "ok   " + what + ": " + found + "\n";
}

std::string fail_line(const std::string& what, const std::string& wrong, const std::string& mend) {
    return "FAIL " + what + ": " + wrong + "; mend: " + mend + "\n";
}

std::string skip_line(const std::string& what, const std::string& why) {
    return "skip " + what + ": " + why + "\n";
}

// The account's name serves only for messages and mends. The rights tested are those of this
// process, so the findings hold for the account only if the process already runs as it. Returns 1
// after any FAIL and 0 otherwise, and adds to out without clearing it.
int check_station(const StationCheck& station, std::string& out) {
    c = Checking{};
    c.account = station.account;
    c.base = folder_of(station.config);
    check_account();
    // Has to come before the others, which take their settings from run_settings().
    if (check_config(station.config)) {
        const RunSettings& s = run_settings();
        check_device(s);
        check_database(s);
        check_folders(s);
        check_systemd();
        check_log(s);
    } else {
        // Names the checks that fall away, so that the report does not look complete without them.
        for (const char* what : {"device", "database", "folders", "event log"}) {
            skip(what, "port.cfg cannot be read");
        }
        check_systemd();
    }
    out += c.out;
    return c.failed ? 1 : 0;
}
