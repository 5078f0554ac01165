// collector-station: the station side of a fleet. Prints the database server options that
// turn the binary log on, and makes the accounts the central server connects with. The
// database client's options (--defaults-file=, --socket=, --user=, ...) come before the
// subcommand; without them the client's own option files apply (root over the local socket
// on a Debian server).
//
// Exit status: 0 done, 1 the station could not do it (a message says why), 2 wrong use (an
// unknown subcommand or option, a malformed number, host, database name or zone).
#include "clock_zone.hpp"
#include "exit_status.hpp"
#include "fleet_central.hpp"
#include "fleet_secret.hpp"
#include "fleet_zone.hpp"
#include "numbers.hpp"
#include "options.hpp"

#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kProg = "collector-station";

constexpr int kDone = kExitOk;
constexpr int kFailed = kExitFailed;
constexpr int kMisuse = kExitUsage;

// Counted in bytes. The message in read_password spells the number out, so the two have to change
// together.
constexpr std::size_t kMinPasswordLength = 12;

// Hands the status back, so that a caller can print and return in one statement.
int fail(int status, const std::string& message) {
    std::cerr << kProg << ": " << message << "\n";
    return status;
}

// The shipped station options: beside the package's data, or in the source tree.
std::string template_path() {
    char self[PATH_MAX];
    // The path comes from the running program and not from argv[0], so it does not depend on how
    // the program was called. readlink writes no zero byte; the length `n` marks the end.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::vector<std::string> candidates;
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        // Cuts off the program's name: /usr/bin/collector-station becomes /usr/bin, and the file
        // is looked for in /usr/bin/../share/collector/fleet.
        dir.resize(dir.rfind('/'));
        candidates.push_back(dir + "/../share/collector/fleet/collector-station.cnf");
    }
#ifdef COLLECTOR_SOURCE_STATION_CNF
    candidates.emplace_back(COLLECTOR_SOURCE_STATION_CNF);
#endif
    // The first readable file wins, so an installed copy goes before the one in the source tree.
    // An empty result means that neither can be read.
    for (const std::string& c : candidates) {
        if (::access(c.c_str(), R_OK) == 0) {
            return c;
        }
    }
    return {};
}

// Needs no database: it only fills the number into the shipped file and prints it, so the client
// options are not used.
int cmd_config(const std::vector<std::string>& /*client*/, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return fail(kMisuse, std::string("usage: ") + kProg + " config ID");
    }
    const std::string& id = args[0];
    // Written into the options as it is given: no leading zero, so that it reads as the number.
    std::uint64_t number = 0;
    if (id.starts_with('0') || read_unsigned(id, number, 4294967295ULL) != 0 || number == 0) {
        return fail(kMisuse, "the station's number is 1 to 4294967295, not " + id);
    }
    const std::string path = template_path();
    std::ifstream in(path);
    if (path.empty() || !in) {
        return fail(kFailed, "the shipped collector-station.cnf is missing");
    }
    // The text is collected in full before any of it is printed.
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        // Only a line that begins exactly like this is replaced; a commented or differently spaced
        // one passes through unchanged. With the ID 17 the two lines become "server_id = 17" and
        // "gtid_domain_id = 17".
        if (line.starts_with("server_id = ")) {
            line = "server_id = " + id;
        } else if (line.starts_with("gtid_domain_id = ")) {
            line = "gtid_domain_id = " + id;
        }
        out << line << "\n";
    }
    std::cout << out.str() << std::flush;
    // The flush above has to come first: a full disk shows only when the buffer is written, and
    // then the exit status is 1 instead of 0.
    return std::cout ? kDone : kFailed;
}

struct AccountOptions {
    // In MariaDB the host % matches any host.
    std::string from = "%";
    std::string password_file;
    std::string database = "collector";
};

// One table for all three account subcommands, so a new entry is accepted by each of them.
constexpr OptionSpec kAccountOptions[] = {
    {"from", 0, true},
    {"password-file", 0, true},
    {"database", 0, true},
};

// Every character of `text` is a letter, a digit or one of `marks`, and it has 1 to `max`.
bool of_form(std::string_view text, std::string_view marks, std::size_t max) {
    if (text.empty() || text.size() > max) {
        return false;
    }
    for (const char c : text) {
        // The ranges are written out so that the locale has no say; bytes outside ASCII are
        // refused.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              marks.find(c) != std::string_view::npos)) {
            return false;
        }
    }
    return true;
}

// Prints its own message on failure, so callers just pass the status on. Both checked values are
// tested after all options are read, which covers the defaults as well.
int parse_account_options(const std::vector<std::string>& args, AccountOptions* o) {
    std::vector<std::string> operands;
    std::string why;
    // Any name other than the first two falls through to `database`. An option added to
    // kAccountOptions needs a branch of its own here, or its value would replace the database
    // name.
    const auto each = [o](const OptionSpec& opt, std::string_view value, std::string&) {
        const std::string_view n = opt.name;
        (n == "from" ? o->from : n == "password-file" ? o->password_file : o->database) = value;
        return 0;
    };
    if (read_options(args, kAccountOptions, each, operands, why) != 0) {
        return fail(kMisuse, why);
    }
    if (!operands.empty()) {
        return fail(kMisuse, "unknown argument: " + operands[0]);
    }
    // The marks allow the colons of IPv6 and the % wildcard. A slash is not among them, so the
    // form with a netmask is refused.
    if (!of_form(o->from, "._:%-", 60)) {
        return fail(kMisuse, "not a host name or address: " + o->from);
    }
    if (!of_form(o->database, "_", 64)) {
        return fail(kMisuse, "not a database name: " + o->database);
    }
    return kDone;
}

// On success the caller owns the password and has to wipe it with forget_secret; one that is too
// short is wiped here. `what` names the password in messages.
int read_password(const AccountOptions& o, const std::string& what, std::string* password) {
    std::string why;
    if (read_secret({o.password_file, what, "--password-file=FILE", true}, *password, why) != 0) {
        return fail(kFailed, why);
    }
    if (password->size() < kMinPasswordLength) {
        forget_secret(*password);
        return fail(kFailed, "the " + what + " is shorter than 12 characters");
    }
    return kDone;
}

// The account USER@HOST anew, identified by the password's hash, over TLS only, with
// `grants`; none of it goes into the binary log. 0, or 1 with `why`.
int make_account(const std::vector<std::string>& client, const std::string& user,
                 const std::string& host, const std::string& password,
                 const std::vector<std::string>& grants, std::string& why) {
    // The hash is made on this side and checked before connecting, so the statement sent to the
    // server never contains the password itself.
    const std::string hash = native_password_hash(password);
    if (!valid_native_hash(hash)) {
        why = "the password's hash could not be made";
        return 1;
    }
    MysqlPtr station;
    if (client_connect(client, station, why) != 0) {
        return 1;
    }
    std::string who_user;
    std::string who_host;
    std::string hash_text;
    if (sql_literal(station.get(), user, who_user, why) != 0 ||
        sql_literal(station.get(), host, who_host, why) != 0 ||
        sql_literal(station.get(), hash, hash_text, why) != 0) {
        return 1;
    }
    const std::string who = who_user + "@" + who_host;
    // The order matters: the log is switched off for this session first, so the statements after
    // it must run over the same connection. CREATE OR REPLACE drops an existing account together
    // with its rights, so a second run sets a new password and leaves just the grants given now.
    std::vector<std::string> statements = {
        "SET SESSION sql_log_bin = 0",
        "CREATE OR REPLACE USER " + who + " IDENTIFIED BY PASSWORD " + hash_text + " REQUIRE SSL",
    };
    // Each grant is put into the statement as it stands. A caller that builds one from a name must
    // quote the name itself, as cmd_account does with quoted_identifier.
    for (const std::string& g : grants) {
        statements.push_back(std::string("GRANT ").append(g).append(" TO ").append(who));
    }
    // Stops at the first failure without undoing what went before: the account may then exist
    // without its grants. Running the subcommand again makes it anew.
    for (const std::string& s : statements) {
        if (exec_sql(station.get(), s, why) != 0) {
            return 1;
        }
    }
    return 0;
}

int cmd_account(const std::vector<std::string>& client, const std::vector<std::string>& args,
                bool snapshot) {
    AccountOptions o;
    if (const int rc = parse_account_options(args, &o); rc != kDone) {
        return rc;
    }
    std::string password;
    const std::string what = snapshot ? "snapshot password" : "replication password";
    if (const int rc = read_password(o, what, &password); rc != kDone) {
        return rc;
    }
    // cmd_drop_snapshot writes the snapshot account's name out in its own statement, so a change
    // here has to be made there too.
    const std::string user = snapshot ? "collector_snapshot" : "collector_repl";
    std::vector<std::string> grants;
    if (snapshot) {
        // A consistent copy of the database and the log position it belongs to.
        grants = {"SELECT, SHOW VIEW ON " + quoted_identifier(o.database) + ".*",
                  "BINLOG MONITOR ON *.*"};
    } else {
        // Reading the binary log is all the central server needs; it can read no table.
        grants = {"REPLICATION SLAVE ON *.*"};
    }
    std::string why;
    const int rc = make_account(client, user, o.from, password, grants, why);
    // Wiped before the result is looked at, so that the failing path does not skip it.
    forget_secret(password);
    if (rc != 0) {
        return fail(kFailed, "could not make the account " + user + "@" + o.from + ": " + why);
    }
    // The printed command repeats the host, because an account is known by user and host together
    // and dropping it needs the same --from.
    if (snapshot) {
        std::cout << "collector_snapshot@" << o.from << " can read " << o.database
                  << "; drop it once the station is added:\n"
                  << "  " << kProg << " drop-snapshot-account --from=" << o.from << "\n";
    } else {
        std::cout << "collector_repl@" << o.from
                  << " can read the binary log over TLS, and nothing else\n";
    }
    return kDone;
}

int cmd_drop_snapshot(const std::vector<std::string>& client,
                      const std::vector<std::string>& args) {
    AccountOptions o;
    if (const int rc = parse_account_options(args, &o); rc != kDone) {
        return rc;
    }
    std::string why;
    MysqlPtr station;
    std::string host;
    // The chain stops at the first step that fails, and `why` is that step's. The log is switched
    // off before the drop, as when the account was made. IF EXISTS lets a second run succeed.
    if (client_connect(client, station, why) != 0 ||
        sql_literal(station.get(), o.from, host, why) != 0 ||
        exec_sql(station.get(), "SET SESSION sql_log_bin = 0", why) != 0 ||
        exec_sql(station.get(), "DROP USER IF EXISTS 'collector_snapshot'@" + host, why) != 0) {
        return fail(kFailed, "could not drop collector_snapshot@" + o.from + ": " + why);
    }
    std::cout << "collector_snapshot@" << o.from << " is gone\n";
    return kDone;
}

// zone [--database=NAME] [ZONE]: the station's clock zone into its own database, logged, so
// that it replicates to the central server with the rows.
int cmd_zone(const std::vector<std::string>& client, const std::vector<std::string>& args) {
    constexpr OptionSpec kZoneOptions[] = {{"database", 0, true}};
    std::string database = "collector";
    std::vector<std::string> operands;
    std::string why;
    const auto each = [&database](const OptionSpec&, std::string_view value, std::string&) {
        database = value;
        return 0;
    };
    // Both a bad option and a second operand end in the usage line; the reason in `why` is not
    // shown.
    if (read_options(args, kZoneOptions, each, operands, why) != 0 || operands.size() > 1) {
        return fail(kMisuse, "usage: collector-station zone [--database=NAME] [ZONE]");
    }
    if (!of_form(database, "_", 64)) {
        return fail(kMisuse, "not a database name: " + database);
    }
    // Without an operand the machine's own zone is taken. Failing to find it is the machine's
    // trouble and gives status 1, while a wrong ZONE typed by the user gives 2. Both are settled
    // before connecting.
    std::string zone = operands.empty() ? machine_zone() : operands[0];
    if (zone.empty()) {
        return fail(kFailed, "this machine's zone cannot be told (TZ, /etc/timezone, "
                             "/etc/localtime); give it as ZONE");
    }
    if (!operands.empty() && !usable_zone(zone)) {
        return fail(kMisuse, zone + " is no zone of /usr/share/zoneinfo");
    }
    MysqlPtr station;
    // Unlike the account commands, this one does not switch off sql_log_bin, since the zone has to
    // travel through the binary log.
    if (client_connect(client, station, why) != 0 ||
        set_station_zone(station.get(), database, zone, why) != 0) {
        return fail(kFailed, "could not keep the zone: " + why);
    }
    std::cout << "clock zone " << zone << " kept in " << database << "." << kStationZoneTable
              << "\n";
    return kDone;
}

// The table below needs functions that take just the client options and the arguments, so this one
// and the next fix the third argument of cmd_account.
int cmd_replication_account(const std::vector<std::string>& client,
                            const std::vector<std::string>& args) {
    return cmd_account(client, args, false);
}

int cmd_snapshot_account(const std::vector<std::string>& client,
                         const std::vector<std::string>& args) {
    return cmd_account(client, args, true);
}

// Read both by usage_text and by find_subcommand in main, so a new subcommand with its help needs
// only a row here.
constexpr Subcommand kTools[] = {
    {"config", cmd_config, "ID",
     "print the server options of a station with the number ID (unique in the fleet, 1 to "
     "4294967295) for /etc/mysql/mariadb.conf.d/60-collector-station.cnf"},
    {"account", cmd_replication_account, "[--from=HOST] [--password-file=FILE]",
     "make the replication account collector_repl, allowed to connect from HOST (default: any) "
     "over TLS only, with nothing but the right to read the binary log"},
    {"snapshot-account", cmd_snapshot_account,
     "[--from=HOST] [--password-file=FILE] [--database=NAME]",
     "make the account collector_snapshot that collector-fleet add takes its first snapshot "
     "with (reads the collector's database)"},
    {"drop-snapshot-account", cmd_drop_snapshot, "[--from=HOST]",
     "remove it again once the station is added"},
    {"zone", cmd_zone, "[--database=NAME] [ZONE]",
     "keep the instrument clock's zone (default this machine's, e.g. Europe/Berlin) in the "
     "collector's database (collector), whence it replicates to the central server"},
};

std::string usage_text() {
    return subcommand_usage(kProg, kTools) + R"(
Passwords are read from FILE (its first line; "-" is standard input) or prompted for,
never taken from the command line. CLIENT OPTIONS are the mariadb client's, in the
--name=value form (e.g. --defaults-file=/root/station.cnf).
)";
}

} // namespace

// What can throw below is the C++ library on exhausted memory: a number is checked before it is
// converted.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    std::vector<std::string> client;
    int first = 0;
    bool help = false;
    std::string why;
    const int split = split_command_line(argc, argv, client, first, help, why);
    // Help is looked at before the split's own result, so asking for it prints to standard output
    // and ends with 0.
    if (help) {
        std::cout << usage_text();
        return kDone;
    }
    if (split != 0) {
        return fail(kMisuse, why);
    }
    // `first` is the subcommand's place in argv. In "collector-station --socket=PATH account
    // --from=HOST" it is 2, the client options hold --socket=PATH, and the function gets only
    // --from=HOST. A word that matches no subcommand falls through to the usage text on standard
    // error.
    if (const Subcommand* s = find_subcommand(kTools, argc, argv, first)) {
        return s->function(client, std::vector<std::string>(argv + first + 1, argv + argc));
    }
    std::cerr << usage_text();
    return kMisuse;
}
