/*
 * Gives a command-line tool what it needs to act for a station: taking on the service account, a
 * bounded connection to the station's database, and text that can be printed. A tool reads its
 * options first and then calls become_account, so that all later file and database work runs with
 * the account's rights. The database lookup opens a connection of its own for each call through
 * connect_station_db. Failures come back as a return value with a text beside it; nothing here
 * ends the process.
 */
#include "station.hpp"

#include "measurement_store.hpp"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// Bounds on waiting for the server, so that a stalled server cannot hang a check or a trial.
constexpr unsigned int kConnectTimeoutSeconds = 10;
// mysql_options reads the timeouts through a pointer to unsigned int, so their type must stay as
// it is.
constexpr unsigned int kReadWriteTimeoutSeconds = 120;

// A string_view must not be built from a null pointer, so null becomes an empty text.
std::string_view text_of(const char* text) {
    return text != nullptr ? text : "";
}

// Room for the strings of one passwd or group entry.
constexpr std::size_t kEntryRoom = 16384;

} // namespace

// Falls back to the number when the user has no entry, and also when the lookup fails, so a caller
// always has something to show.
std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> room(kEntryRoom);
    if (::getpwuid_r(uid, &entry, room.data(), room.size(), &found) == 0 && found != nullptr) {
        // The name lies inside `room`; the returned string copies it before the buffer is
        // released.
        return found->pw_name;
    }
    return std::to_string(uid);
}

// Works like user_name. The members' names share the buffer too, so a group too large for it is
// shown by its number.
std::string group_name(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> room(kEntryRoom);
    if (::getgrgid_r(gid, &entry, room.data(), room.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

// Changes the whole process for good when started as root: after setuid there is no way back.
// `why` is filled only with kAccountFailed; for kAccountOther the caller words the message itself.
int become_account(const std::string& name, std::string& why) {
    passwd entry{};
    passwd* pw = nullptr;
    std::vector<char> room(kEntryRoom);
    const int err = ::getpwnam_r(name.c_str(), &entry, room.data(), room.size(), &pw);
    // A null result covers both an unknown name, where err is 0, and a failed lookup, where err
    // says why.
    if (pw == nullptr) {
        why = "there is no account " + name;
        if (err != 0) {
            why += std::string(" (") + std::strerror(err) + ")";
        }
        return kAccountFailed;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // Already the account, so its groups stay as the session gave them.
    if (::geteuid() == uid) {
        return kAccountIsSelf;
    }
    if (::geteuid() != 0) {
        return kAccountOther;
    }
    // Groups first, then the group, then the user: after setuid nothing else may be changed.
    if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        // An earlier call may have succeeded by now, leaving the groups changed but not the user,
        // so the caller must not go on after this failure.
        why = "cannot take on the account " + name + ": " + std::strerror(errno);
        return kAccountFailed;
    }
    return kAccountTaken;
}

// Goes by the effective user, so the answer changes after become_account. A caller that wants to
// name who started the tool has to ask before.
std::string current_user_name() {
    return user_name(::geteuid());
}

// Makes any bytes printable on one line. The byte 0xe9 becomes \xe9: its high half 14 picks 'e',
// its low half 9 picks '9'. A backslash is doubled, so that a real newline and the two characters
// \n stay different.
std::string shown_bytes(std::string_view bytes, bool quoted) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, a byte above 0x7f would be negative and give an index outside
        // `hex`.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += quoted ? "\\\"" : "\"";
            break;
        default:
            if (u < 0x20 || u >= 0x7f) {
                out += "\\x";
                out += hex[u >> 4];
                out += hex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Returns null on failure, with the text in `error` and the server's or client's number in
// `error_code`; 0 there means that not even a handle could be made. The options must be set before
// mysql_real_connect to have an effect on it.
MysqlPtr connect_station_db(const RunSettings& s, std::string& error, unsigned& error_code) {
    MysqlPtr handle(mysql_init(nullptr));
    if (!handle) {
        error = "the client library gives no connection handle";
        error_code = 0;
        return nullptr;
    }
    // The store's character set, in which a value's bytes reach the table as they are.
    mysql_options(handle.get(), MYSQL_SET_CHARSET_NAME, kStoreCharset);
    mysql_options(handle.get(), MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
    mysql_options(handle.get(), MYSQL_OPT_READ_TIMEOUT, &kReadWriteTimeoutSeconds);
    mysql_options(handle.get(), MYSQL_OPT_WRITE_TIMEOUT, &kReadWriteTimeoutSeconds);
    if (mysql_real_connect(handle.get(), kLocalDbHost, s.local_db_user.c_str(),
                           s.local_db_pass.c_str(), s.local_db_name.c_str(), 0, nullptr,
                           0) == nullptr) {
        // The message belongs to the handle, so it is copied out before the return frees the
        // handle.
        error = text_of(mysql_error(handle.get()));
        error_code = mysql_errno(handle.get());
        return nullptr;
    }
    return handle;
}

// Returns 1 when the table holds this very stop date, 0 when it does not, and -1 with `error` set
// when that cannot be found out.
int stored_stop_date(const RunSettings& s, std::string_view date, std::string& error) {
    unsigned code = 0;
    const MysqlPtr handle = connect_station_db(s, error, code);
    if (!handle) {
        return -1;
    }
    // Escaping can double every byte and adds a terminator: 14 bytes need up to 29.
    std::string escaped(date.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(handle.get(), escaped.data(), date.data(),
                                                     static_cast<unsigned long>(date.size()));
    if (n == static_cast<unsigned long>(-1) || n >= escaped.size()) {
        error = "the stop date cannot be escaped for the connection";
        return -1;
    }
    escaped.resize(n);
    const std::string query = "SELECT * FROM `measurement` WHERE `stopdate` = '" + escaped + "'";
    if (mysql_real_query(handle.get(), query.data(), query.size()) != 0) {
        error = text_of(mysql_error(handle.get()));
        return -1;
    }
    const MysqlResultPtr result(mysql_use_result(handle.get()));
    if (!result) {
        error = text_of(mysql_error(handle.get()));
        return -1;
    }
    MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row == nullptr) {
        // Rows come straight from the server with mysql_use_result, so a null row can mean a
        // broken connection as well as no match. Only the error number tells them apart.
        if (mysql_errno(handle.get()) != 0) {
            error = text_of(mysql_error(handle.get()));
            return -1;
        }
        return 0;
    }
    // The stop date is read by its position, the sixth column, so this depends on the column order
    // of the table.
    if (mysql_num_fields(result.get()) < 6 || row[5] == nullptr) {
        return 0;
    }
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    const std::string_view stored =
        lengths != nullptr ? std::string_view(row[5], lengths[5]) : std::string_view(row[5]);
    // Compares the bytes again, because the WHERE goes by the column's collation, which can treat
    // different bytes as equal.
    return stored == date ? 1 : 0;
}

void print(std::FILE* to, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), to);
}

// Returns 0 to go on, 1 when help was asked for and -1 on wrong use; the usage text is already
// printed in the last two cases. A -c or -u without a value counts as wrong use, and a repeated
// option overrides the earlier one.
int read_station_options(int argc, char** argv, std::string_view usage, std::string& file,
                         std::string& account) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            print(stdout, usage);
            return 1;
        }
        if ((arg == "-c" || arg == "-u") && i + 1 < argc) {
            (arg == "-c" ? file : account) = argv[++i];
            continue;
        }
        print(stderr, usage);
        return -1;
    }
    return 0;
}
