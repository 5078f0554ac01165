// collector-fleet add: a station's copy on the central server, from a consistent snapshot of
// its database, and its link from the snapshot's position on.
//
// What can be checked is checked before anything changes: the options, the station's server
// (its binary log, format, server id and domain) as the snapshot account sees it over verified
// TLS, the central server's own settings, and the replication account's login. Then the
// snapshot is taken, and the change is made in steps, each of which is taken back in reverse
// order when a later one fails, so that a failure leaves the server as it was: the note of the
// change, the station's database, the snapshot loaded into it, its entry in the list of
// stations, the option file of filters (before the link, so that the server never starts a link
// without the rewrite of its station's database, also after a crash or a kill at any point),
// the link with its filters, the one position of all links, the link's login, the view.
#include "exit_status.hpp"
#include "fleet_facts.hpp"
#include "fleet_files.hpp"
#include "fleet_journal.hpp"
#include "fleet_secret.hpp"
#include "fleet_snapshot.hpp"
#include "fleet_tool.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "whole_file.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a new link has to log in.
constexpr int kLinkWaitSeconds = 30;

constexpr OptionSpec kAddOptions[] = {
    {"ca", 0, true},
    {"password-file", 0, true},
    {"user", 0, true},
    {"snapshot-user", 0, true},
    {"snapshot-password-file", 0, true},
    {"database", 0, true},
    {"connect-retry", 0, true},
    {"filters-file", 0, true},
};

constexpr const char* kAddUsage =
    R"(usage: collector-fleet [CLIENT OPTIONS] add [OPTIONS] NAME HOST [PORT]
  --ca=FILE                  the CA certificate that signed the station's certificate
                             (required; the name in the certificate must match HOST)
  --password-file=FILE       the replication account's password (first line; "-" is
                             standard input); prompted for without it
  --user=USER                the replication account (collector_repl)
  --snapshot-user=USER       the account for the snapshot (collector_snapshot)
  --snapshot-password-file=FILE
                             its password; prompted for without it
  --database=NAME            the collector's database on the station (collector)
  --connect-retry=SECONDS    pause between attempts while the link is down (60)
  --filters-file=FILE        the central server's option file that holds each station's
                             database mapping ()";

struct AddOptions {
    std::string ca;
    std::string password_file;
    std::string user = "collector_repl";
    std::string snapshot_user = "collector_snapshot";
    std::string snapshot_password_file;
    std::string database = "collector";
    unsigned int retry = 60;
    std::string filters = kDefaultFilters;
    std::string name;
    std::string host;
    unsigned int port = 3306;
};

// The add as it goes: what it read and what it made so far.
struct Add {
    explicit Add(const ClientOptions& options) : client(options) {}

    const ClientOptions& client;
    AddOptions o;
    UniqueFd lock;
    std::string repl_password;
    std::string snapshot_password;
    OpenFleet fleet;
    MYSQL* c = nullptr;
    StationFacts facts;
    PrivateDir work;
    std::string dump_path;
    std::string own; // the snapshot's position in the station's domain, empty for its start
    std::string load_host;
    std::vector<Station> after;       // the list of stations with the new one
    std::vector<std::string> running; // the links that ran before the change
    std::vector<std::string> linked;  // every link of a station's form
    Steps steps;
};

int usage_error(const std::string& message) {
    return wrong_use(message, kAddUsage + std::string(kDefaultFilters) + ")\n");
}

int read_add_options(const Arguments& args, AddOptions& o) {
    std::string retry = "60";
    std::vector<std::string> operands;
    std::string why;
    const auto each = [&](const OptionSpec& opt, std::string_view value, std::string&) {
        const std::string_view n = opt.name;
        std::string* into = n == "ca"                       ? &o.ca
                            : n == "password-file"          ? &o.password_file
                            : n == "user"                   ? &o.user
                            : n == "snapshot-user"          ? &o.snapshot_user
                            : n == "snapshot-password-file" ? &o.snapshot_password_file
                            : n == "database"               ? &o.database
                            : n == "connect-retry"          ? &retry
                                                            : &o.filters;
        into->assign(value);
        return 0;
    };
    if (read_options(args, kAddOptions, each, operands, why) != 0) {
        return usage_error(why);
    }
    if (operands.size() < 2 || operands.size() > 3) {
        return usage_error("add takes NAME HOST [PORT]");
    }
    o.name = operands[0];
    o.host = operands[1];
    if (!valid_station_name(o.name)) {
        return fail(kExitUsage, std::string(kStationNameRule) + ", not '" + shown(o.name) + "'");
    }
    if (!host_of_form(o.host)) {
        return fail(kExitUsage, "not a host name or address: " + shown(o.host));
    }
    if (operands.size() == 3 &&
        (operands[2].size() > 5 || read_number(operands[2], o.port, 1U, 65535U) != 0)) {
        return fail(kExitUsage, "not a port: " + shown(operands[2]));
    }
    if (!database_of_form(o.database)) {
        return fail(kExitUsage, "not a database name: " + shown(o.database));
    }
    for (const std::string* u : {&o.user, &o.snapshot_user}) {
        if (!account_of_form(*u)) {
            return fail(kExitUsage, "not an account name: " + shown(*u));
        }
    }
    if (retry.size() > 5 || read_number(retry, o.retry, 1U, 99999U) != 0) {
        return fail(kExitUsage, "--connect-retry wants seconds");
    }
    if (o.ca.empty()) {
        return fail(kExitUsage,
                    "--ca=FILE is needed: the station's certificate is always verified");
    }
    char resolved[PATH_MAX];
    if (::access(o.ca.c_str(), R_OK) != 0 || ::realpath(o.ca.c_str(), resolved) == nullptr) {
        return fail(kExitUsage, "cannot read the CA certificate " + o.ca);
    }
    o.ca = resolved;
    struct stat st {};
    if (::stat(folder_of(o.filters).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(kExitUsage, "no folder for the option file " + o.filters);
    }
    return kExitOk;
}

std::string station_address(const AddOptions& o) {
    return o.host + ":" + std::to_string(o.port);
}

int lock_and_read_passwords(Add& a) {
    std::string why;
    if (lock_fleet(a.o.filters, a.lock, why) != 0) {
        return fail(kExitUsage, why);
    }
    // What a killed add left in its private folder: the snapshot and option files.
    remove_stale_private_dirs();
    if (read_secret({a.o.password_file, "replication password of " + a.o.user,
                     "a password file option", false},
                    a.repl_password, why) != 0 ||
        read_secret({a.o.snapshot_password_file, "snapshot password of " + a.o.snapshot_user,
                     "a password file option", false},
                    a.snapshot_password, why) != 0) {
        return fail(kExitUsage, why);
    }
    return kExitOk;
}

// The central server, with nothing of the station on it yet.
int open_central(Add& a) {
    std::string why;
    const int opened = open_fleet(a.client, a.o.name, a.o.filters, a.fleet, why);
    warn_all(a.fleet.said);
    if (opened != 0) {
        return fail(kExitUsage, why);
    }
    a.c = a.fleet.central.get();
    for (const Station& s : a.fleet.stations) {
        if (s.name == a.o.name) {
            return fail(kExitUsage, a.o.name + " is a station already");
        }
    }
    if (a.fleet.link) {
        return fail(kExitUsage,
                    "the central server has a replication link named " + a.o.name + " already");
    }
    if (a.fleet.db_exists) {
        return fail(kExitUsage, station_database(a.o.name) +
                                    " exists on the central server (rows of an earlier link?); "
                                    "drop or rename it first");
    }
    return kExitOk;
}

// A connection to the station as `user` over verified TLS, or the exit status with the failure
// said: 1 when the station refused the account or its certificate, 2 when it cannot be reached.
int log_in(const Add& a, const std::string& user, const std::string& password, MysqlPtr& station,
           const std::string& failure) {
    std::string why;
    unsigned int error_number = 0;
    if (station_connect(a.o.host, a.o.port, user, password, a.o.ca, station, error_number, why) !=
        0) {
        return fail(refused_login(error_number) ? kExitFailed : kExitUsage, failure + why);
    }
    return kExitOk;
}

// The station's settings, seen with the snapshot account over verified TLS.
int read_station(Add& a) {
    MysqlPtr station;
    if (const int status = log_in(a, a.o.snapshot_user, a.snapshot_password, station,
                                  "cannot reach the station " + station_address(a.o) + " with " +
                                      a.o.snapshot_user + " over TLS: ");
        status != kExitOk) {
        return status;
    }
    std::string why;
    std::vector<SqlRow> rows;
    if (query_sql(station.get(),
                  "SELECT @@log_bin, @@binlog_format, @@server_id, @@gtid_domain_id, "
                  "@@gtid_strict_mode",
                  rows, why) != 0) {
        return fail(kExitUsage, "cannot read the station's settings: " + why);
    }
    std::vector<std::string> values;
    for (const SqlRow& r : rows) {
        for (const auto& v : r) {
            values.push_back(v.value_or(""));
        }
    }
    StationFacts& facts = a.facts;
    if (parse_station_facts(values, facts, why) != 0) {
        return fail(kExitUsage, why);
    }
    if (!facts.log_bin) {
        return fail(kExitUsage, "the station's binary log is off (see collector-station config)");
    }
    if (facts.binlog_format != "ROW") {
        return fail(kExitUsage, "the station logs in " + facts.binlog_format +
                                    " format, not ROW (see collector-station config)");
    }
    if (facts.domain_id == 0) {
        return fail(kExitUsage, "the station's replication domain is 0: give it its own number "
                                "(collector-station config)");
    }
    if (!facts.strict) {
        warn("warning: the station runs without gtid_strict_mode");
    }
    return kExitOk;
}

// The central server's own settings beside the station's.
int check_central(Add& a) {
    std::string why;
    std::vector<SqlRow> rows;
    if (query_sql(a.c, "SELECT @@server_id", rows, why) != 0 || rows.empty()) {
        return fail(kExitUsage, "cannot read the central server's server id: " + why);
    }
    const std::string central_id = rows[0][0].value_or("");
    // A statement in a station's log is applied with every right: where the server lets a
    // statement name a folder for a table's file or read a file, a station can do that too.
    if (query_sql(a.c, "SELECT @@have_symlink, @@secure_file_priv", rows, why) == 0 &&
        !rows.empty()) {
        if (rows[0][0].value_or("") == "YES") {
            warn("warning: the central server takes a table's DATA DIRECTORY; set symbolic_links "
                 "= 0 in its options, or a station can place files where it chooses");
        }
        if (rows[0][1] && rows[0][1]->empty()) {
            warn("warning: the central server reads and writes files anywhere for LOAD_FILE and "
                 "LOAD DATA; set secure_file_priv to a folder of its own, or a station can read "
                 "the server's files into its copy");
        }
    }
    const std::string id = std::to_string(a.facts.server_id);
    if (central_id == id) {
        return fail(kExitUsage, "the station has the central server's server id " + id);
    }
    for (const Station& s : a.fleet.stations) {
        if (s.domain == a.facts.domain_id) {
            return fail(kExitUsage, "the station's replication domain " +
                                        std::to_string(a.facts.domain_id) + " is station " +
                                        s.name + "'s too");
        }
    }
    return kExitOk;
}

// The link's own account, as the link will log in: refused here, nothing is made.
int check_replication_login(Add& a) {
    MysqlPtr station;
    return log_in(a, a.o.user, a.repl_password, station,
                  "the replication account " + a.o.user + " cannot log in to the station " +
                      station_address(a.o) + " over TLS: ");
}

// The snapshot into the private folder, and its position in the station's domain.
int snapshot_station(Add& a) {
    std::string why;
    if (a.work.create(why) != 0) {
        return fail(kExitUsage, why);
    }
    a.dump_path = a.work.path() + "/snapshot.sql";
    a.work.note("snapshot.sql");
    {
        UniqueFd dump(::open(a.dump_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!dump) {
            return fail(kExitUsage, "cannot write the snapshot into " + a.work.path());
        }
        const SnapshotSource source{a.o.host, a.o.port, a.o.snapshot_user, a.o.ca, a.o.database};
        if (take_snapshot(source, a.snapshot_password, dump.get(), a.work.path(), why) != 0) {
            return fail(kExitUsage, why);
        }
    }
    forget_secret(a.snapshot_password);
    // The position is written after the data: the whole snapshot is read for it.
    std::vector<Gtid> position;
    if (snapshot_file_position(a.dump_path, position, why) != 0) {
        return fail(kExitUsage, why);
    }
    std::string others;
    for (const Gtid& g : position) {
        if (g.domain == a.facts.domain_id) {
            a.own = gtid_text(g);
        } else {
            others += " " + std::to_string(g.domain);
        }
    }
    if (!others.empty()) {
        return fail(kExitUsage, "the station's binary log holds transactions of other domains (" +
                                    others +
                                    " ); clear it with RESET MASTER on the station (its rows come "
                                    "with the snapshot) and add it again");
    }
    std::vector<SqlRow> me;
    if (query_sql(a.c, "SELECT SUBSTRING_INDEX(USER(), '@', -1)", me, why) != 0 || me.empty()) {
        return fail(kExitUsage, "cannot read how the central server sees this client: " + why);
    }
    a.load_host = me[0][0].value_or("localhost");
    return kExitOk;
}

// The steps of the change, each noting its way back in a.steps: 0, or the exit status with
// `why`.
using ChangeStep = int (*)(Add& a, std::string& why);

int note_add(Add& a, std::string& why) {
    if (note_change(a.c,
                    {a.o.name, true, false, a.o.filters, load_account_of(a.o.name), a.load_host},
                    why) != 0) {
        why = "cannot note the add on the central server: " + why;
        return kExitUsage;
    }
    a.steps.done([c = a.c, name = a.o.name](std::string& w) { return drop_note(c, name, w); });
    return kExitOk;
}

int make_copy(Add& a, std::string& why) {
    const std::string copy = quoted_identifier(station_database(a.o.name));
    if (exec_sql(a.c, "CREATE DATABASE " + copy, why) != 0) {
        why = "could not make " + station_database(a.o.name) + ": " + why;
        return kExitUsage;
    }
    a.steps.done(
        [c = a.c, copy](std::string& w) { return exec_sql(c, "DROP DATABASE " + copy, w); });
    return kExitOk;
}

int load_copy(Add& a, std::string& why) {
    Steps account;
    const int rc = load_snapshot(a.c, a.client, a.o.name, load_account_of(a.o.name), a.load_host,
                                 a.dump_path, a.work.path(), account, why);
    ::unlink(a.dump_path.c_str());
    std::string undo_why;
    if (account.unwind(undo_why) != 0) {
        warn(undo_why);
        why = "could not drop the account that loaded the snapshot";
        return kExitUsage;
    }
    return rc == 0 ? kExitOk : kExitUsage;
}

int list_station(Add& a, std::string& why) {
    const Station s{a.o.name, a.o.host, a.o.port, a.o.database, a.facts.domain_id, {}};
    if (list_station(a.c, s, why) != 0) {
        why = "could not list " + a.o.name + " among the stations: " + why;
        return kExitUsage;
    }
    a.steps.done([c = a.c, name = a.o.name](std::string& w) { return unlist_station(c, name, w); });
    a.after = a.fleet.stations;
    a.after.push_back(s);
    std::sort(a.after.begin(), a.after.end(),
              [](const Station& x, const Station& y) { return x.name < y.name; });
    return kExitOk;
}

// The filters before the link: a server started at any later moment maps the station's
// database before it applies a row.
int write_new_filters(Add& a, std::string& why) {
    std::optional<std::string> old_filters;
    if (read_file(a.o.filters, old_filters, why) != 0 ||
        write_filters(a.o.filters, a.after, why) != 0) {
        return kExitUsage;
    }
    a.steps.done([filters = a.o.filters, old_filters](std::string& w) {
        if (!old_filters) {
            return ::unlink(filters.c_str()) == 0 || errno == ENOENT
                       ? 0
                       : (w = "cannot remove " + filters, 1);
        }
        return write_whole_file(filters, *old_filters, 0644, w);
    });
    return kExitOk;
}

// The links as they stand before the new one.
int read_links(Add& a, std::string& why) {
    std::vector<LinkState> states;
    if (fleet_link_states(a.c, states, why) != 0) {
        return kExitUsage;
    }
    for (const LinkState& s : states) {
        if (s.has_link && s.applying) {
            a.running.push_back(s.name);
        }
        if (s.has_link && station_name_of_any_form(s.name)) {
            a.linked.push_back(s.name);
        }
    }
    return kExitOk;
}

// The link. Its password goes to the server kept out of its general log; the server keeps it
// in its replication state (master.info in its data folder).
int make_link(Add& a, std::string& why) {
    MYSQL* c = a.c;
    if (exec_sql(c, "SET SESSION sql_log_off = 1", why) != 0) {
        why = "could not keep the link's statement out of the general log: " + why;
        return kExitUsage;
    }
    std::string password_lit;
    if (sql_literal(c, a.repl_password, password_lit, why) != 0) {
        why = "the replication password cannot be escaped for the connection";
        return kExitUsage;
    }
    std::string change =
        "CHANGE MASTER " + sql_value(c, a.o.name) + " TO MASTER_HOST = " + sql_value(c, a.o.host) +
        ", MASTER_PORT = " + std::to_string(a.o.port) +
        ", MASTER_USER = " + sql_value(c, a.o.user) + ", MASTER_PASSWORD = " + password_lit +
        ", MASTER_SSL = 1, MASTER_SSL_CA = " + sql_value(c, a.o.ca) +
        ", MASTER_SSL_VERIFY_SERVER_CERT = 1, MASTER_CONNECT_RETRY = " + std::to_string(a.o.retry) +
        ", MASTER_USE_GTID = slave_pos";
    forget_secret(password_lit);
    forget_secret(a.repl_password);
    const int changed = exec_secret_sql(c, change, why);
    forget_secret(change);
    if (changed != 0) {
        why = "could not make the link: " + why;
        return kExitUsage;
    }
    a.steps.done([c, name = a.o.name](std::string& w) { return drop_link(c, name, w); });
    const std::string copy = station_database(a.o.name);
    if (exec_sql(c, "SET SESSION sql_log_off = 0", why) != 0 ||
        exec_sql(c,
                 "SET GLOBAL " + a.o.name +
                     ".replicate_rewrite_db = " + sql_value(c, a.o.database + "->" + copy),
                 why) != 0 ||
        exec_sql(c, "SET GLOBAL " + a.o.name + ".replicate_do_db = " + sql_value(c, copy), why) !=
            0 ||
        set_table_filter(c, a.o.name, why) != 0) {
        why = "could not set the link's filters: " + why;
        return kExitUsage;
    }
    return kExitOk;
}

int start_link(Add& a, std::string& why) {
    std::vector<std::string> said;
    const int rc =
        set_position(a.c, a.o.name, a.facts.domain_id, a.own, a.running, a.linked, said, why);
    warn_all(said);
    return rc == 0 ? kExitOk : kExitUsage;
}

// The new link's login to the station: 1 when it cannot (refused, certificate not verified, or
// no login within the wait).
int wait_for_login(Add& a, std::string& why) {
    return wait_for_login(a.c, a.o.name, kLinkWaitSeconds, why) == 0 ? kExitOk : kExitFailed;
}

int show_in_view(Add& a, std::string& why) {
    if (refresh_view(a.c, a.after, why) != 0) {
        return kExitUsage;
    }
    a.steps.done([c = a.c, before = a.fleet.stations](std::string& w) {
        return refresh_view(c, before, w);
    });
    return kExitOk;
}

int finish_add(Add& a, std::string& why) {
    if (drop_note(a.c, a.o.name, why) != 0) {
        why = "could not finish the add: " + why;
        return kExitUsage;
    }
    a.steps.forget();
    return kExitOk;
}

constexpr ChangeStep kChangeSteps[] = {
    note_add,  make_copy,  load_copy,      list_station, write_new_filters, read_links,
    make_link, start_link, wait_for_login, show_in_view, finish_add,
};

// The change in its steps; on a failure every step taken so far is taken back.
int change_central(Add& a) {
    for (const ChangeStep step : kChangeSteps) {
        std::string why;
        if (const int status = step(a, why); status != kExitOk) {
            warn(why);
            std::string undo_why;
            if (a.steps.unwind(undo_why) == 0) {
                warn(a.o.name + " was not added");
            } else {
                warn(undo_why);
                warn(a.o.name + " was not added; the next collector-fleet add or remove takes "
                                "back what is left of it");
            }
            return status;
        }
    }
    return kExitOk;
}

} // namespace

int fleet_add(const ClientOptions& client, const Arguments& args) {
    Add a(client);
    int status = read_add_options(args, a.o);
    using Step = int (*)(Add&);
    for (const Step step : {lock_and_read_passwords, open_central, read_station, check_central,
                            check_replication_login, snapshot_station, change_central}) {
        if (status == kExitOk) {
            status = step(a);
        }
    }
    if (status == kExitOk) {
        std::printf(
            "%s: replicating %s from %s into %s, from %s\n", a.o.name.c_str(), a.o.database.c_str(),
            station_address(a.o).c_str(), station_database(a.o.name).c_str(),
            (a.own.empty() ? "the start of domain " + std::to_string(a.facts.domain_id) : a.own)
                .c_str());
    }
    return status;
}
