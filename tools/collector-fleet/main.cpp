// collector-fleet: the central server of a fleet of stations. Every station's database is
// replicated by the server's own multi-source replication into a database of its own,
// station_NAME, and the view collector_fleet.measurement shows all of them with a station
// column. The database client's options for the central server come before the subcommand.
//
// add and remove change the central server in steps, each of which is taken back in reverse
// order when a later one fails, so that a failure leaves the server as it was. The option file
// of filters is written before the link is made and rewritten only after it is gone, so that
// the server never starts a link without the rewrite of its station's database, also after a
// crash or a kill at any point. What add or remove does is noted first in
// collector_fleet.unfinished_change and the note removed last; a note left by a command that
// was killed, or whose server went away, is finished by the next add or remove: an add is taken
// back, a remove taken back while its link and its entry stand and completed otherwise, and the
// links that ran before add stopped them all start again. Nothing read back from the central
// server is trusted as a path or a name: the option file is always the current command's, and
// every row of the list of stations and of the notes is checked for its form before it is used.
//
// Exit status: 0 done; 1 status found a station down or behind, or add's link could not log in
// to the station or verify its certificate (and nothing of it is left); 2 wrong use, or the
// central server or a station could not do what was asked.
#include "child_process.hpp"
#include "fleet_central.hpp"
#include "fleet_facts.hpp"
#include "fleet_files.hpp"
#include "fleet_secret.hpp"
#include "fleet_view.hpp"
#include "fleet_zone.hpp"
#include "handles.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kProg = "collector-fleet";

constexpr int kDone = 0;
constexpr int kChecked = 1;
constexpr int kFailure = 2;

constexpr const char* kDefaultFilters = "/etc/mysql/mariadb.conf.d/60-collector-fleet.cnf";
constexpr const char* kDumpProgram = "/usr/bin/mariadb-dump";
constexpr const char* kClientProgram = "/usr/bin/mariadb";
// The snapshot's programs are started through setpriv with a parent-death signal, so that a
// killed collector-fleet leaves no dump or load running.
constexpr const char* kSetprivProgram = "/usr/bin/setpriv";

// `argv` started so that it is killed when collector-fleet ends.
std::vector<std::string> bound_to_parent(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kSetprivProgram, "--pdeathsig", "KILL", "--"});
    return argv;
}

// How long add or remove waits for the other one, and for a new link to log in.
constexpr int kLockWaitSeconds = 600;
constexpr int kLinkWaitSeconds = 30;
// A snapshot may be large; its dump and its load each get this long.
constexpr double kSnapshotSeconds = 6 * 3600;

constexpr std::string_view kUsageHead = R"(Usage: collector-fleet [CLIENT OPTIONS] SUBCOMMAND [ARGS]

  add [OPTIONS] NAME HOST [PORT]
        replicate the station at HOST (port 3306) into the database station_NAME: a
        consistent snapshot first, then the station's binary log from the snapshot on
          --ca=FILE                  the CA certificate that signed the station's
                                     certificate (required; the name in the certificate
                                     must match HOST)
          --password-file=FILE       the replication account's password (first line;
                                     "-" is standard input); prompted for without it
          --user=USER                the replication account (collector_repl)
          --snapshot-user=USER       the account for the snapshot (collector_snapshot)
          --snapshot-password-file=FILE
                                     its password; prompted for without it
          --database=NAME            the collector's database on the station (collector)
          --connect-retry=SECONDS    pause between attempts while the link is down (60)
          --filters-file=FILE        the central server's option file that holds each
                                     station's database mapping ()";
constexpr std::string_view kUsageTail = R"()
  remove [--drop-rows] [--filters-file=FILE] NAME
        stop and forget the station's link; its rows stay in station_NAME unless
        --drop-rows is given
  status [--max-behind=SECONDS]
        one line per station; exit status 1 when a station is down or more than
        SECONDS (600) behind
  metrics [--thresholds=FILE] [--output=FILE]
        every station's link and copy as metrics for the node exporter
        (collector-metrics(1)); FILE is written whole, through a temporary file beside it
  zone [NAME [ZONE|--clear]]
        each station's clock zone (the station's own, or one the operator set); ZONE
        sets the operator's for NAME, --clear takes it away

CLIENT OPTIONS are the mariadb client's in the --name=value form, e.g.
--defaults-file=/root/central.cnf. Passwords never go on a command line.
)";

void usage(std::ostream& out) {
    out << kUsageHead << kDefaultFilters << kUsageTail;
}

int fail(int status, const std::string& message) {
    std::cerr << kProg << ": " << message << "\n";
    return status;
}

void warn(const std::string& message) {
    std::cerr << kProg << ": " << message << "\n";
}

bool matches(const std::string& text, const char* pattern) {
    return std::regex_match(text, std::regex(pattern));
}

constexpr const char* kHostPattern = "[A-Za-z0-9._:-]{1,255}";
constexpr const char* kDatabasePattern = "[A-Za-z0-9_]{1,64}";
constexpr const char* kAccountPattern = "[A-Za-z0-9_.-]{1,80}";

// A name that add takes, or one of an earlier form that remove still takes.
bool station_name_of_any_form(const std::string& name) {
    return matches(name, "[a-z0-9_]{1,32}");
}

// The pattern of the link's table filter: every table of station_NAME and nothing else, its
// `_` taken literally rather than as the pattern's wildcard of one character.
std::string station_tables_pattern(const std::string& name) {
    std::string pattern;
    for (const char ch : "station_" + name) {
        if (ch == '_') {
            pattern += '\\';
        }
        pattern += ch;
    }
    return pattern + ".%";
}

std::string fleet_table(std::string_view table) {
    return quoted_identifier(kFleetDatabase) + "." + quoted_identifier(table);
}

// A text as a literal for `c`; the caller has checked that it can be escaped (names, hosts
// and paths of checked forms), so a failure gives a literal that matches nothing.
std::string lit(MYSQL* c, std::string_view text) {
    std::string out;
    if (!sql_literal(c, text, &out)) {
        return "NULL";
    }
    return out;
}

// `sql` kept out of the central server's binary log: the account that loads a snapshot is
// this server's alone, and a server that replicates from this one gets none of it.
int unlogged_sql(MYSQL* c, const std::string& sql, std::string* why) {
    if (exec_sql(c, "SET SESSION sql_log_bin = 0", why) != 0) {
        return 1;
    }
    const int rc = exec_sql(c, sql, why);
    std::string ignored;
    if (exec_sql(c, "SET SESSION sql_log_bin = 1", rc == 0 ? why : &ignored) != 0) {
        return 1;
    }
    return rc;
}

struct Station {
    std::string name;
    std::string host;
    unsigned int port = 0;
    std::string source_db;
    std::uint32_t domain = 0;
    std::string added; // as the server gives it
};

// The fleet's own database: the list of stations, the note of an unfinished change and the
// view over all stations.
int ensure_fleet_db(MYSQL* c, std::string* why) {
    const std::string statements[] = {
        "CREATE DATABASE IF NOT EXISTS " + quoted_identifier(kFleetDatabase),
        "CREATE TABLE IF NOT EXISTS " + fleet_table("station") +
            " (name VARCHAR(32) NOT NULL PRIMARY KEY, host VARCHAR(255) NOT NULL,"
            " port INT UNSIGNED NOT NULL, source_db VARCHAR(64) NOT NULL,"
            " domain_id INT UNSIGNED NOT NULL UNIQUE,"
            " added TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP) ENGINE = InnoDB",
        "CREATE TABLE IF NOT EXISTS " + fleet_table("unfinished_change") +
            " (name VARCHAR(32) NOT NULL PRIMARY KEY, action VARCHAR(8) NOT NULL,"
            " drop_rows TINYINT NOT NULL DEFAULT 0, filters_file VARCHAR(4096) NOT NULL,"
            " load_account VARCHAR(80) NOT NULL DEFAULT '',"
            " load_host VARCHAR(255) NOT NULL DEFAULT '',"
            " running VARCHAR(8192) NOT NULL DEFAULT '') ENGINE = InnoDB",
        // The links that ran before a change stopped them all, so that a change cut short
        // starts them again (a note of an earlier version has no such column).
        "ALTER TABLE " + fleet_table("unfinished_change") +
            " ADD COLUMN IF NOT EXISTS running VARCHAR(8192) NOT NULL DEFAULT ''",
    };
    for (const std::string& s : statements) {
        if (exec_sql(c, s, why) != 0) {
            return 1;
        }
    }
    return 0;
}

int read_stations(MYSQL* c, std::vector<Station>* out, std::string* why) {
    out->clear();
    std::vector<SqlRow> rows;
    if (query_sql(c,
                  "SELECT name, host, port, source_db, domain_id, added FROM " +
                      fleet_table("station") + " ORDER BY name",
                  &rows, why) != 0) {
        return 1;
    }
    for (const SqlRow& r : rows) {
        Station s;
        s.name = r[0].value_or("");
        s.host = r[1].value_or("");
        std::uint32_t port = 0;
        std::uint32_t domain = 0;
        std::string ignored;
        s.source_db = r[3].value_or("");
        s.added = r[5].value_or("");
        // Every value goes into option files, statements and names: a row not of the form add
        // writes is refused rather than used (names of earlier forms stay removable).
        if (!station_name_of_any_form(s.name) || !matches(s.host, kHostPattern) ||
            checked_uint32(r[2].value_or(""), "", &port, &ignored) != 0 || port < 1 ||
            port > 65535 || !matches(s.source_db, kDatabasePattern) ||
            checked_uint32(r[4].value_or(""), "", &domain, &ignored) != 0 || domain == 0 ||
            !matches(s.added, "[0-9: -]{0,32}")) {
            out->clear();
            *why = "the list of stations collector_fleet.station holds a row not of the form that "
                   "add writes (station '" +
                   shown(s.name) + "'); mend or delete it by hand";
            return 1;
        }
        s.port = port;
        s.domain = domain;
        out->push_back(s);
    }
    return 0;
}

// The option file of the central server that maps each station's database onto its own. The
// server reads it at start, so the mapping holds before any replicated row is applied.
std::string filters_text(const std::vector<Station>& stations) {
    std::string text = "# Made by collector-fleet: the database of each station of the fleet.\n"
                       "[mariadbd]\n";
    for (const Station& s : stations) {
        text += s.name + ".replicate_rewrite_db = " + s.source_db + "->station_" + s.name + "\n";
        text += s.name + ".replicate_do_db = station_" + s.name + "\n";
        // A statement event that the database filter lets through (it looks only at the
        // statement's default database) still reaches no table, account or grant elsewhere.
        text += s.name + ".replicate_wild_do_table = " + station_tables_pattern(s.name) + "\n";
    }
    return text;
}

int write_filters(const std::string& file, const std::vector<Station>& stations, std::string* why) {
    if (replace_file(file, filters_text(stations), 0644, why) != 0) {
        *why = "could not write " + file + ": " + *why;
        return 1;
    }
    return 0;
}

// The file's text into `out`, or no text when there is no such file: 0, or 1 with `why`.
int read_file(const std::string& path, std::optional<std::string>* out, std::string* why) {
    out->reset();
    FilePtr f(std::fopen(path.c_str(), "re"));
    if (!f) {
        if (errno == ENOENT) {
            return 0;
        }
        *why = "cannot read " + path;
        return 1;
    }
    std::string text;
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, n);
    }
    if (std::ferror(f.get()) != 0) {
        *why = "cannot read " + path;
        return 1;
    }
    *out = std::move(text);
    return 0;
}

// The view over every station's table, made anew from `stations`.
int refresh_view(MYSQL* c, const std::vector<Station>& stations, std::string* why) {
    std::string columns = quoted_identifier(kIdColumn);
    for (const RecordColumn& col : kRecordColumns) {
        columns += ", " + quoted_identifier(col.name);
    }
    std::string body;
    if (stations.empty()) {
        body = "SELECT CAST('' AS VARCHAR(32)) AS station, CAST(0 AS UNSIGNED) AS " +
               quoted_identifier(kIdColumn);
        for (const RecordColumn& col : kRecordColumns) {
            body += ", CAST('' AS VARCHAR(32)) AS " + quoted_identifier(col.name);
        }
        body += " FROM DUAL WHERE FALSE";
    } else {
        for (const Station& s : stations) {
            if (!body.empty()) {
                body += "\nUNION ALL ";
            }
            body += "SELECT " + lit(c, s.name) + " AS station, " + columns + " FROM " +
                    quoted_identifier("station_" + s.name) + ".measurement" + kBaseTableOnly;
        }
    }
    if (exec_sql(c, "CREATE OR REPLACE VIEW " + fleet_table("measurement") + " AS\n" + body, why) !=
        0) {
        *why = "could not make the view collector_fleet.measurement: " + *why;
        return 1;
    }
    return 0;
}

// The link of `name` as the central server has it (names compared as the server does,
// ignoring case); null when there is none.
int find_link(MYSQL* c, const std::string& name, std::optional<LinkState>* out, std::string* why) {
    out->reset();
    std::vector<LinkState> states;
    if (fleet_link_states(c, &states, why) != 0) {
        return 1;
    }
    for (LinkState& s : states) {
        std::string lower = s.name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (s.has_link && lower == name) {
            *out = std::move(s);
        }
    }
    return 0;
}

int schema_exists(MYSQL* c, const std::string& database, bool* exists, std::string* why) {
    std::vector<SqlRow> rows;
    if (query_sql(c,
                  "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                      lit(c, database),
                  &rows, why) != 0) {
        return 1;
    }
    *exists = !rows.empty() && rows[0][0].value_or("0") != "0";
    return 0;
}

// The link's table filter in the running server; the link's applier must be stopped.
int set_table_filter(MYSQL* c, const std::string& name, std::string* why) {
    return exec_sql(c,
                    "SET GLOBAL " + name +
                        ".replicate_wild_do_table = " + lit(c, station_tables_pattern(name)),
                    why);
}

int drop_link(MYSQL* c, const std::string& name, std::string* why) {
    const std::string n = lit(c, name);
    if (exec_sql(c, "STOP SLAVE " + n, why) != 0 ||
        exec_sql(c, "RESET SLAVE " + n + " ALL", why) != 0) {
        *why = "could not stop the link of " + name + ": " + *why;
        return 1;
    }
    return 0;
}

// One add or remove at a time: both change the one replication position of all links, the
// list of stations and the option file.
int lock_fleet(const std::string& filters, UniqueFd* lock) {
    const std::size_t slash = filters.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : filters.substr(0, slash);
    const std::string path = (dir.empty() ? "" : dir) + "/.collector-fleet.lock";
    lock->reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!*lock) {
        return fail(kFailure, "cannot open the lock " + path);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    while (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            return fail(kFailure, "another collector-fleet add or remove holds " + path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return kDone;
}

// The steps taken so far, each with the way back; unwound in reverse order on a failure. An
// undo that fails stops the unwinding there, so that nothing taken back depends on a step
// still standing (the filters stay while the link does), and the note of the unfinished change
// is left for the next add or remove.
class Steps {
  public:
    void done(std::function<int(std::string*)> undo) { undo_.push_back(std::move(undo)); }
    // True when every step was taken back.
    bool unwind() {
        while (!undo_.empty()) {
            std::string why;
            if (undo_.back()(&why) != 0) {
                warn("could not take back a step: " + why);
                return false;
            }
            undo_.pop_back();
        }
        return true;
    }
    void forget() { undo_.clear(); }

  private:
    std::vector<std::function<int(std::string*)>> undo_;
};

std::string load_account_of(const std::string& name) {
    return "collector_load_" + name;
}

// The links named in a note's list `text` (names joined by commas) into `out`: 0, or 1 when a
// name is not of a station's form.
int noted_links(const std::string& text, std::vector<std::string>* out) {
    out->clear();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string name = text.substr(at, comma - at);
        if (!station_name_of_any_form(name)) {
            return 1;
        }
        out->push_back(name);
        at = comma + 1;
    }
    return 0;
}

// Starts each of `links` that is not running (a change cut short between stopping all links
// and starting them again): 0, or 1 with `why`.
int restart_links(MYSQL* c, const std::vector<std::string>& links, std::string* why) {
    std::vector<LinkState> states;
    if (fleet_link_states(c, &states, why) != 0) {
        return 1;
    }
    for (const std::string& name : links) {
        for (const LinkState& s : states) {
            if (s.has_link && s.name == name && !(s.receiving && s.applying) &&
                exec_sql(c, "START SLAVE " + lit(c, name), why) != 0) {
                *why = "could not start the link of " + name + " again: " + *why;
                return 1;
            }
        }
    }
    return 0;
}

// Takes back what a killed or cut-short add of `name` left, or finishes or takes back a remove,
// and starts again the links that ran before it: 0, or 1 with `why` (the note stays for the next
// try). The option file is the current command's `filters`, never a path read back from the
// note; the load account's name is made from the station's name.
int finish_change(MYSQL* c, const std::string& name, const std::string& action, bool drop_rows,
                  const std::string& filters, const std::string& load_host,
                  const std::vector<std::string>& running, std::string* why) {
    std::optional<LinkState> link;
    if (find_link(c, name, &link, why) != 0) {
        return 1;
    }
    std::vector<Station> stations;
    if (read_stations(c, &stations, why) != 0) {
        return 1;
    }
    std::vector<Station> others;
    for (const Station& s : stations) {
        if (s.name != name) {
            others.push_back(s);
        }
    }
    if (action == "add") {
        if ((link && drop_link(c, name, why) != 0) ||
            (!load_host.empty() &&
             unlogged_sql(c,
                          "DROP USER IF EXISTS " + lit(c, load_account_of(name)) + "@" +
                              lit(c, load_host),
                          why) != 0) ||
            exec_sql(c, "DROP DATABASE IF EXISTS " + quoted_identifier("station_" + name), why) !=
                0 ||
            exec_sql(c, "DELETE FROM " + fleet_table("station") + " WHERE name = " + lit(c, name),
                     why) != 0 ||
            write_filters(filters, others, why) != 0 || refresh_view(c, others, why) != 0 ||
            restart_links(c, running, why) != 0) {
            return 1;
        }
        warn("the add of " + name + " was cut short; what it made is taken back");
    } else if (link && others.size() != stations.size()) {
        // The link and the entry stand: the remove is taken back.
        if (write_filters(filters, stations, why) != 0 || refresh_view(c, stations, why) != 0 ||
            exec_sql(c, "START SLAVE " + lit(c, name), why) != 0) {
            return 1;
        }
        warn("the remove of " + name + " was cut short; the station stays");
    } else {
        // The link or the entry is gone: the remove is finished.
        if ((link && drop_link(c, name, why) != 0) ||
            exec_sql(c, "DELETE FROM " + fleet_table("station") + " WHERE name = " + lit(c, name),
                     why) != 0 ||
            write_filters(filters, others, why) != 0 || refresh_view(c, others, why) != 0 ||
            (drop_rows &&
             exec_sql(c, "DROP DATABASE IF EXISTS " + quoted_identifier("station_" + name), why) !=
                 0)) {
            return 1;
        }
        warn("the remove of " + name + " was cut short; it is finished");
    }
    return exec_sql(
        c, "DELETE FROM " + fleet_table("unfinished_change") + " WHERE name = " + lit(c, name),
        why);
}

// Every change that a killed or cut-short add or remove left, finished with the current
// command's option file `filters`: 0, or 1 with `why`. A note is checked for the form add and
// remove write before any of it is used.
int finish_changes(MYSQL* c, const std::string& filters, std::string* why) {
    std::vector<SqlRow> rows;
    if (query_sql(c,
                  "SELECT name, action, drop_rows, load_host, running FROM " +
                      fleet_table("unfinished_change"),
                  &rows, why) != 0) {
        return 1;
    }
    for (const SqlRow& r : rows) {
        const std::string name = r[0].value_or("");
        const std::string action = r[1].value_or("");
        const std::string drop = r[2].value_or("");
        const std::string load_host = r[3].value_or("");
        std::vector<std::string> running;
        if (!station_name_of_any_form(name) || (action != "add" && action != "remove") ||
            (drop != "0" && drop != "1") ||
            !(load_host.empty() || matches(load_host, kHostPattern)) ||
            noted_links(r[4].value_or(""), &running) != 0) {
            *why =
                "the note of a cut-short change in collector_fleet.unfinished_change (station '" +
                shown(name) +
                "') is not of the form add and remove write; mend or delete it "
                "by hand";
            return 1;
        }
        if (finish_change(c, name, action, drop == "1", filters, load_host, running, why) != 0) {
            *why = "a cut-short change of " + name + " cannot be finished: " + *why;
            return 1;
        }
    }
    return 0;
}

// A connection to the station over TLS with its certificate verified against `ca` and its
// name checked against `host`; null with `why` and the client's error number.
MysqlHandle station_connect(const std::string& host, unsigned int port, const std::string& user,
                            const std::string& password, const std::string& ca, std::string* why,
                            unsigned int* error_number) {
    *error_number = 0;
    // Not db_connect: a station is reached over the network, always over TLS with its
    // certificate verified, and with the tools' waits rather than a run's time budget.
    MysqlHandle h = timed_handle(why);
    if (!h) {
        return nullptr;
    }
    const my_bool yes = 1;
    mysql_options(h.get(), MYSQL_OPT_SSL_CA, ca.c_str());
    mysql_options(h.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
    mysql_options(h.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_options(h.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(h.get(), host.c_str(), user.c_str(), password.c_str(), nullptr, port,
                           nullptr, 0) == nullptr) {
        const char* e = mysql_error(h.get());
        *why = e != nullptr ? e : "";
        *error_number = mysql_errno(h.get());
        return nullptr;
    }
    return h;
}

// Client errors that mean the station's certificate or the account was refused.
bool refused_login(unsigned int error_number) {
    return error_number == 1045 || error_number == 2026 || error_number == 1044 ||
           error_number == 1698 || error_number == 1251;
}

struct AddOptions {
    std::string ca;
    std::string password_file;
    std::string user = "collector_repl";
    std::string snapshot_user = "collector_snapshot";
    std::string snapshot_password_file;
    std::string database = "collector";
    std::string retry = "60";
    std::string filters = kDefaultFilters;
    std::string name;
    std::string host;
    std::string port = "3306";
};

int parse_add(const std::vector<std::string>& args, AddOptions* o) {
    std::vector<std::string> positional;
    for (const std::string& a : args) {
        const auto value = [&](const char* prefix, std::string* into) {
            const std::string p = prefix;
            if (a.starts_with(p)) {
                *into = a.substr(p.size());
                return true;
            }
            return false;
        };
        if (value("--ca=", &o->ca) || value("--password-file=", &o->password_file) ||
            value("--user=", &o->user) || value("--snapshot-user=", &o->snapshot_user) ||
            value("--snapshot-password-file=", &o->snapshot_password_file) ||
            value("--database=", &o->database) || value("--connect-retry=", &o->retry) ||
            value("--filters-file=", &o->filters)) {
            continue;
        }
        if (a.starts_with("-")) {
            return fail(kFailure, "unknown option: " + a);
        }
        positional.push_back(a);
    }
    if (positional.size() < 2 || positional.size() > 3) {
        return fail(kFailure, std::string("usage: ") + kProg + " add [OPTIONS] NAME HOST [PORT]");
    }
    o->name = positional[0];
    o->host = positional[1];
    if (positional.size() == 3) {
        o->port = positional[2];
    }
    if (!valid_station_name(o->name)) {
        return fail(kFailure, "a station's name is a lower-case letter followed by up to 31 "
                              "lower-case letters, digits or _, and no word the server "
                              "reserves, not '" +
                                  shown(o->name) + "'");
    }
    if (!matches(o->host, kHostPattern)) {
        return fail(kFailure, "not a host name or address: " + shown(o->host));
    }
    if (!matches(o->port, "[0-9]{1,5}") || std::stoi(o->port) < 1 || std::stoi(o->port) > 65535) {
        return fail(kFailure, "not a port: " + shown(o->port));
    }
    if (!matches(o->database, kDatabasePattern)) {
        return fail(kFailure, "not a database name: " + shown(o->database));
    }
    for (const std::string* u : {&o->user, &o->snapshot_user}) {
        if (!matches(*u, kAccountPattern)) {
            return fail(kFailure, "not an account name: " + shown(*u));
        }
    }
    if (!matches(o->retry, "[0-9]{1,5}") || std::stoi(o->retry) < 1) {
        return fail(kFailure, "--connect-retry wants seconds");
    }
    if (o->ca.empty()) {
        return fail(kFailure, "--ca=FILE is needed: the station's certificate is always verified");
    }
    char resolved[PATH_MAX];
    if (::access(o->ca.c_str(), R_OK) != 0 || ::realpath(o->ca.c_str(), resolved) == nullptr) {
        return fail(kFailure, "cannot read the CA certificate " + o->ca);
    }
    o->ca = resolved;
    const std::size_t slash = o->filters.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : o->filters.substr(0, slash);
    struct stat st {};
    if (::stat(dir.empty() ? "/" : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(kFailure, "no folder for the option file " + o->filters);
    }
    return kDone;
}

// The snapshot: one consistent read of the station's database, with the position of its
// binary log that belongs to it, into `dump` (an open file).
int take_snapshot(const AddOptions& o, const std::string& snapshot_password, int dump,
                  const std::string& work, std::string* why) {
    std::string text;
    ClientOptionFile cnf;
    if (!client_option_text({}, {{"password", snapshot_password}}, text) ||
        !cnf.create(text, work)) {
        forget_secret(&text);
        *why = "cannot write a private option file";
        return 1;
    }
    forget_secret(&text);
    const std::vector<std::string> argv = {kDumpProgram,           "--defaults-file=" + cnf.path(),
                                           "--host=" + o.host,     "--port=" + o.port,
                                           "--protocol=TCP",       "--user=" + o.snapshot_user,
                                           "--ssl-ca=" + o.ca,     "--ssl-verify-server-cert",
                                           "--single-transaction", "--gtid",
                                           "--master-data=2",      o.database};
    const int status = run_child(bound_to_parent(argv), dump, kSnapshotSeconds);
    if (status != 0) {
        *why = "the snapshot of " + o.database + " on " + o.host + ":" + o.port + " failed";
        return 1;
    }
    return 0;
}

// The snapshot loaded into station_NAME by an account made for it whose rights end at that
// database, so that nothing in the dump's text can reach further; the account is dropped
// again whatever happens.
int load_snapshot(MYSQL* c, const std::vector<std::string>& client, const std::string& name,
                  const std::string& account, const std::string& account_host,
                  const std::string& dump_path, const std::string& work, Steps* steps,
                  std::string* why) {
    std::string password = random_password();
    if (password.empty()) {
        *why = "the kernel gives no random bytes for a password";
        return 1;
    }
    const std::string who = lit(c, account) + "@" + lit(c, account_host);
    if (unlogged_sql(c,
                     "CREATE USER " + who + " IDENTIFIED BY PASSWORD " +
                         lit(c, native_password_hash(password)),
                     why) != 0) {
        *why = "could not make the account that loads the snapshot: " + *why;
        return 1;
    }
    const auto drop_account = [c, who](std::string* w) {
        return unlogged_sql(c, "DROP USER IF EXISTS " + who, w);
    };
    steps->done(drop_account);
    // What a dump of tables needs and no more: no view, routine, trigger or event, whose code
    // would later run with the rights of whoever reads the copy.
    if (unlogged_sql(c,
                     "GRANT SELECT, INSERT, CREATE, DROP, ALTER, INDEX, LOCK TABLES ON " +
                         quoted_identifier("station_" + name) + ".* TO " + who,
                     why) != 0) {
        *why = "could not give the loading account its rights: " + *why;
        return 1;
    }
    std::string text;
    if (fleet_option_text(client, {{"user", account}, {"password", password}}, &text, why) != 0) {
        return 1;
    }
    forget_secret(&password);
    ClientOptionFile cnf;
    const bool written = cnf.create(text, work);
    forget_secret(&text);
    if (!written) {
        *why = "cannot write a private option file";
        return 1;
    }
    UniqueFd in(::open(dump_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        *why = "cannot read the snapshot";
        return 1;
    }
    const int status = run_child(bound_to_parent({kClientProgram, "--defaults-file=" + cnf.path(),
                                                  "--batch", "--database=station_" + name}),
                                 -1, kSnapshotSeconds, in.get());
    if (status != 0) {
        *why = "loading the snapshot into station_" + name + " failed";
        return 1;
    }
    return 0;
}

// The position is one for all links, so it can only be set while none runs: the others pause
// for a moment and go on from where they were. Every station's domain stays as it stands,
// this station's comes from the snapshot. A central server with its own binary log (one that
// replicates on) also has its own writes there, the databases and snapshots made here among
// them; with gtid_strict_mode the server takes a position only if it reaches at least as far
// as its binary log in every domain, so each domain that is no station's comes from whichever
// of the two is further. A station's domain is never moved past what was applied from it. Both
// as JSON lists in variables: the server evaluates a JSON_TABLE over an expression wrongly
// when a subquery reads it again.
int set_position(MYSQL* c, const std::string& name, std::uint32_t domain, const std::string& own,
                 const std::vector<std::string>& running, const std::vector<std::string>& linked,
                 std::string* why) {
    const std::string d = std::to_string(domain);
    const std::string statements[] = {
        "SET @slave = CONCAT('[\"', REPLACE(@@GLOBAL.gtid_slave_pos, ',', '\",\"'), '\"]'),"
        " @binlog = CONCAT('[\"', REPLACE(@@GLOBAL.gtid_binlog_pos, ',', '\",\"'), '\"]')",
        "WITH s AS (SELECT g, CAST(SUBSTRING_INDEX(g, '-', 1) AS UNSIGNED) AS d,"
        " CAST(SUBSTRING_INDEX(g, '-', -1) AS UNSIGNED) AS n"
        " FROM JSON_TABLE(@slave, '$[*]' COLUMNS (g VARCHAR(64) PATH '$')) AS t WHERE g <> ''),"
        " b AS (SELECT g, CAST(SUBSTRING_INDEX(g, '-', 1) AS UNSIGNED) AS d,"
        " CAST(SUBSTRING_INDEX(g, '-', -1) AS UNSIGNED) AS n"
        " FROM JSON_TABLE(@binlog, '$[*]' COLUMNS (g VARCHAR(64) PATH '$')) AS t WHERE g <> ''),"
        " st AS (SELECT domain_id AS d FROM " +
            fleet_table("station") +
            ")"
            " SELECT GROUP_CONCAT(g ORDER BY d SEPARATOR ',') INTO @others FROM ("
            " SELECT d, g FROM s WHERE d <> " +
            d +
            " AND NOT EXISTS ("
            " SELECT 1 FROM b WHERE b.d = s.d AND b.n > s.n AND b.d NOT IN (SELECT d FROM st))"
            " UNION ALL"
            " SELECT d, g FROM b WHERE d <> " +
            d +
            " AND NOT EXISTS ("
            " SELECT 1 FROM s WHERE s.d = b.d AND (s.n >= b.n OR s.d IN (SELECT d FROM st)))"
            ") AS p",
        "SET GLOBAL gtid_slave_pos = CONCAT_WS(',', @others, NULLIF(" + lit(c, own) + ", ''))",
    };
    // The links that run are noted first: a kill from here on leaves them to the next add or
    // remove to start again.
    std::string noted;
    for (const std::string& r : running) {
        noted += (noted.empty() ? "" : ",") + r;
    }
    if (exec_sql(c,
                 "UPDATE " + fleet_table("unfinished_change") + " SET running = " + lit(c, noted) +
                     " WHERE name = " + lit(c, name),
                 why) != 0) {
        *why = "cannot note the links that run: " + *why;
        return 1;
    }
    if (exec_sql(c, "STOP ALL SLAVES", why) != 0) {
        return 1;
    }
    int rc = 0;
    for (const std::string& s : statements) {
        if (exec_sql(c, s, why) != 0) {
            rc = 1;
            break;
        }
    }
    // Links made before they had a table filter get it while they are stopped anyway.
    for (const std::string& l : linked) {
        if (rc == 0 && set_table_filter(c, l, why) != 0) {
            *why = "could not set the table filter of " + l + ": " + *why;
            rc = 1;
        }
    }
    std::string start_why;
    for (const std::string& r : running) {
        if (exec_sql(c, "START SLAVE " + lit(c, r), &start_why) != 0) {
            std::string message = "could not start the link of " + r;
            message += " again: ";
            message += start_why;
            warn(message);
        }
    }
    if (rc == 0 && exec_sql(c, "START SLAVE " + lit(c, name), why) != 0) {
        rc = 1;
    }
    if (rc != 0) {
        *why = "could not start the link: " + *why;
    }
    return rc;
}

// Waits until the new link has logged in to the station: 0; 1 with `why` when it cannot
// (refused, certificate not verified, or no login within the wait).
int wait_for_login(MYSQL* c, const std::string& name, std::string* why) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLinkWaitSeconds);
    for (;;) {
        std::optional<LinkState> link;
        if (find_link(c, name, &link, why) != 0) {
            return 1;
        }
        if (!link) {
            *why = "the link is gone";
            return 1;
        }
        if (link->receiving) {
            return 0;
        }
        if (link->io_errno != 0 && refused_login(link->io_errno)) {
            *why = "the link cannot log in to the station: " + link->error;
            return 1;
        }
        if (std::chrono::steady_clock::now() >= end) {
            *why = "the link did not log in to the station within " +
                   std::to_string(kLinkWaitSeconds) + " s" +
                   (link->error.empty() ? std::string() : ": " + link->error);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The central server opened for a change of station `name`: connected, with the fleet's
// database, a change that was cut short finished, and what it holds of the station read (the
// list of stations, the station's link, whether station_NAME exists): kDone, or the failure
// reported.
int open_fleet(const std::vector<std::string>& client, const std::string& name,
               const std::string& filters, MysqlHandle* central, std::vector<Station>* stations,
               std::optional<LinkState>* link, bool* db_exists) {
    std::string why;
    *central = central_connect(client, &why);
    if (!*central || ensure_fleet_db(central->get(), &why) != 0) {
        return fail(kFailure, "cannot reach the central server: " + why);
    }
    MYSQL* c = central->get();
    if (finish_changes(c, filters, &why) != 0) {
        return fail(kFailure, why);
    }
    if (read_stations(c, stations, &why) != 0 || find_link(c, name, link, &why) != 0 ||
        schema_exists(c, "station_" + name, db_exists, &why) != 0) {
        return fail(kFailure, "cannot read the fleet on the central server: " + why);
    }
    return kDone;
}

int cmd_add(const std::vector<std::string>& client, const std::vector<std::string>& args) {
    AddOptions o;
    if (const int rc = parse_add(args, &o); rc != kDone) {
        return rc;
    }
    UniqueFd lock;
    if (const int rc = lock_fleet(o.filters, &lock); rc != kDone) {
        return rc;
    }
    // What a killed add left in its private folder: the snapshot and option files.
    remove_stale_private_dirs();
    std::string repl_password;
    std::string snapshot_password;
    std::string why;
    if (read_secret(
            {o.password_file, "replication password of " + o.user, "a password file option", false},
            &repl_password, &why) != 0 ||
        read_secret({o.snapshot_password_file, "snapshot password of " + o.snapshot_user,
                     "a password file option", false},
                    &snapshot_password, &why) != 0) {
        return fail(kFailure, why);
    }
    MysqlHandle central;
    std::vector<Station> before;
    std::optional<LinkState> link;
    bool db_exists = false;
    if (const int rc = open_fleet(client, o.name, o.filters, &central, &before, &link, &db_exists);
        rc != kDone) {
        return rc;
    }
    MYSQL* c = central.get();
    for (const Station& s : before) {
        if (s.name == o.name) {
            return fail(kFailure, o.name + " is a station already");
        }
    }
    if (link) {
        return fail(kFailure,
                    "the central server has a replication link named " + o.name + " already");
    }
    if (db_exists) {
        return fail(kFailure, "station_" + o.name +
                                  " exists on the central server (rows of an earlier link?); "
                                  "drop or rename it first");
    }

    // The station, seen with the snapshot account over verified TLS.
    const unsigned int port = static_cast<unsigned int>(std::stoi(o.port));
    unsigned int error_number = 0;
    MysqlHandle station = station_connect(o.host, port, o.snapshot_user, snapshot_password, o.ca,
                                          &why, &error_number);
    if (!station) {
        return fail(refused_login(error_number) ? kChecked : kFailure,
                    "cannot reach the station " + o.host + ":" + o.port + " with " +
                        o.snapshot_user + " over TLS: " + why);
    }
    std::vector<SqlRow> rows;
    if (query_sql(station.get(),
                  "SELECT @@log_bin, @@binlog_format, @@server_id, @@gtid_domain_id, "
                  "@@gtid_strict_mode",
                  &rows, &why) != 0) {
        return fail(kFailure, "cannot read the station's settings: " + why);
    }
    station.reset();
    std::vector<std::string> values;
    for (const SqlRow& r : rows) {
        for (const auto& v : r) {
            values.push_back(v.value_or(""));
        }
    }
    StationFacts facts;
    if (parse_station_facts(values, &facts, &why) != 0) {
        return fail(kFailure, why);
    }
    if (!facts.log_bin) {
        return fail(kFailure, "the station's binary log is off (see collector-station config)");
    }
    if (facts.binlog_format != "ROW") {
        return fail(kFailure, "the station logs in " + facts.binlog_format +
                                  " format, not ROW (see collector-station config)");
    }
    if (facts.domain_id == 0) {
        return fail(kFailure, "the station's replication domain is 0: give it its own number "
                              "(collector-station config)");
    }
    if (!facts.strict) {
        warn("warning: the station runs without gtid_strict_mode");
    }
    if (query_sql(c, "SELECT @@server_id", &rows, &why) != 0 || rows.empty()) {
        return fail(kFailure, "cannot read the central server's server id: " + why);
    }
    const std::string central_id = rows[0][0].value_or("");
    // A statement in a station's log is applied with every right: where the server lets a
    // statement name a folder for a table's file or read a file, a station can do that too.
    if (query_sql(c, "SELECT @@have_symlink, @@secure_file_priv", &rows, &why) == 0 &&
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
    if (central_id == std::to_string(facts.server_id)) {
        return fail(kFailure, "the station has the central server's server id " +
                                  std::to_string(facts.server_id));
    }
    for (const Station& s : before) {
        if (s.domain == facts.domain_id) {
            return fail(kFailure, "the station's replication domain " +
                                      std::to_string(facts.domain_id) + " is station " + s.name +
                                      "'s too");
        }
    }
    // The link's own account, as the link will log in: refused here, nothing is made.
    station = station_connect(o.host, port, o.user, repl_password, o.ca, &why, &error_number);
    if (!station) {
        return fail(refused_login(error_number) ? kChecked : kFailure,
                    "the replication account " + o.user + " cannot log in to the station " +
                        o.host + ":" + o.port + " over TLS: " + why);
    }
    station.reset();

    PrivateDir work;
    if (work.create(&why) != 0) {
        return fail(kFailure, why);
    }
    const std::string dump_path = work.path() + "/snapshot.sql";
    work.note("snapshot.sql");
    {
        UniqueFd dump(::open(dump_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!dump || take_snapshot(o, snapshot_password, dump.get(), work.path(), &why) != 0) {
            return fail(kFailure, dump ? why : "cannot write the snapshot into " + work.path());
        }
    }
    forget_secret(&snapshot_password);
    // The position is written after the data: the whole snapshot is read for it.
    std::vector<Gtid> position;
    if (snapshot_file_position(dump_path, &position, &why) != 0) {
        return fail(kFailure, why);
    }
    std::string own;
    std::string others;
    for (const Gtid& g : position) {
        if (g.domain == facts.domain_id) {
            own = gtid_text(g);
        } else {
            others += " " + std::to_string(g.domain);
        }
    }
    if (!others.empty()) {
        return fail(kFailure, "the station's binary log holds transactions of other domains (" +
                                  others +
                                  " ); clear it with RESET MASTER on the station (its rows come "
                                  "with the snapshot) and add it again");
    }
    std::vector<SqlRow> me;
    if (query_sql(c, "SELECT SUBSTRING_INDEX(USER(), '@', -1)", &me, &why) != 0 || me.empty()) {
        return fail(kFailure, "cannot read how the central server sees this client: " + why);
    }
    const std::string load_host = me[0][0].value_or("localhost");
    const std::string load_account = load_account_of(o.name);

    // From here on, every step is taken back when a later one fails.
    Steps steps;
    int status = kFailure;
    const auto failed = [&](int rc, const std::string& message) {
        warn(message);
        if (steps.unwind()) {
            warn(o.name + " was not added");
        } else {
            warn(o.name + " was not added; the next collector-fleet add or remove takes back "
                          "what is left of it");
        }
        return rc;
    };
    const std::string name_lit = lit(c, o.name);
    if (exec_sql(c,
                 "INSERT INTO " + fleet_table("unfinished_change") +
                     " (name, action, filters_file, load_account, load_host) VALUES (" + name_lit +
                     ", 'add', " + lit(c, o.filters) + ", " + lit(c, load_account) + ", " +
                     lit(c, load_host) + ")",
                 &why) != 0) {
        return failed(kFailure, "cannot note the add on the central server: " + why);
    }
    steps.done([c, name_lit](std::string* w) {
        return exec_sql(
            c, "DELETE FROM " + fleet_table("unfinished_change") + " WHERE name = " + name_lit, w);
    });
    const std::string station_db = quoted_identifier("station_" + o.name);
    if (exec_sql(c, "CREATE DATABASE " + station_db, &why) != 0) {
        return failed(kFailure, "could not make station_" + o.name + ": " + why);
    }
    steps.done(
        [c, station_db](std::string* w) { return exec_sql(c, "DROP DATABASE " + station_db, w); });
    {
        Steps account;
        const int rc = load_snapshot(c, client, o.name, load_account, load_host, dump_path,
                                     work.path(), &account, &why);
        ::unlink(dump_path.c_str());
        if (!account.unwind()) {
            return failed(kFailure, "could not drop the account that loaded the snapshot");
        }
        if (rc != 0) {
            return failed(kFailure, why);
        }
    }
    if (exec_sql(c,
                 "INSERT INTO " + fleet_table("station") +
                     " (name, host, port, source_db, domain_id) VALUES (" + name_lit + ", " +
                     lit(c, o.host) + ", " + o.port + ", " + lit(c, o.database) + ", " +
                     std::to_string(facts.domain_id) + ")",
                 &why) != 0) {
        return failed(kFailure, "could not list " + o.name + " among the stations: " + why);
    }
    steps.done([c, name_lit](std::string* w) {
        return exec_sql(c, "DELETE FROM " + fleet_table("station") + " WHERE name = " + name_lit,
                        w);
    });
    std::vector<Station> after = before;
    after.push_back({o.name, o.host, port, o.database, facts.domain_id, {}});
    std::sort(after.begin(), after.end(),
              [](const Station& a, const Station& b) { return a.name < b.name; });
    // The filters before the link: a server started at any later moment maps the station's
    // database before it applies a row.
    std::optional<std::string> old_filters;
    if (read_file(o.filters, &old_filters, &why) != 0) {
        return failed(kFailure, why);
    }
    if (write_filters(o.filters, after, &why) != 0) {
        return failed(kFailure, why);
    }
    steps.done([filters = o.filters, old_filters](std::string* w) {
        if (!old_filters) {
            return ::unlink(filters.c_str()) == 0 || errno == ENOENT
                       ? 0
                       : (*w = "cannot remove " + filters, 1);
        }
        return replace_file(filters, *old_filters, 0644, w);
    });

    // The link. Its password goes to the server kept out of its general log; the server keeps
    // it in its replication state (master.info in its data folder).
    std::string running_why;
    std::vector<LinkState> states;
    if (fleet_link_states(c, &states, &why) != 0) {
        return failed(kFailure, why);
    }
    std::vector<std::string> running;
    std::vector<std::string> linked;
    for (const LinkState& s : states) {
        if (s.has_link && s.applying) {
            running.push_back(s.name);
        }
        if (s.has_link && station_name_of_any_form(s.name)) {
            linked.push_back(s.name);
        }
    }
    if (exec_sql(c, "SET SESSION sql_log_off = 1", &why) != 0) {
        return failed(kFailure,
                      "could not keep the link's statement out of the general log: " + why);
    }
    std::string change;
    {
        std::string password_lit;
        if (!sql_literal(c, repl_password, &password_lit)) {
            return failed(kFailure, "the replication password cannot be escaped for the "
                                    "connection");
        }
        change = "CHANGE MASTER " + name_lit + " TO MASTER_HOST = " + lit(c, o.host) +
                 ", MASTER_PORT = " + o.port + ", MASTER_USER = " + lit(c, o.user) +
                 ", MASTER_PASSWORD = " + password_lit +
                 ", MASTER_SSL = 1, MASTER_SSL_CA = " + lit(c, o.ca) +
                 ", MASTER_SSL_VERIFY_SERVER_CERT = 1, MASTER_CONNECT_RETRY = " + o.retry +
                 ", MASTER_USE_GTID = slave_pos";
        forget_secret(&password_lit);
    }
    forget_secret(&repl_password);
    const int changed = exec_secret_sql(c, change, &why);
    forget_secret(&change);
    if (changed != 0) {
        return failed(kFailure, "could not make the link: " + why);
    }
    steps.done([c, name = o.name](std::string* w) { return drop_link(c, name, w); });
    if (exec_sql(c, "SET SESSION sql_log_off = 0", &why) != 0 ||
        exec_sql(c,
                 "SET GLOBAL " + o.name +
                     ".replicate_rewrite_db = " + lit(c, o.database + "->station_" + o.name),
                 &why) != 0 ||
        exec_sql(c, "SET GLOBAL " + o.name + ".replicate_do_db = " + lit(c, "station_" + o.name),
                 &why) != 0 ||
        set_table_filter(c, o.name, &why) != 0) {
        return failed(kFailure, "could not set the link's filters: " + why);
    }
    if (set_position(c, o.name, facts.domain_id, own, running, linked, &why) != 0) {
        return failed(kFailure, why);
    }
    if (wait_for_login(c, o.name, &why) != 0) {
        return failed(kChecked, why);
    }
    if (refresh_view(c, after, &why) != 0) {
        return failed(kFailure, why);
    }
    steps.done([c, before](std::string* w) { return refresh_view(c, before, w); });
    if (exec_sql(c, "DELETE FROM " + fleet_table("unfinished_change") + " WHERE name = " + name_lit,
                 &why) != 0) {
        return failed(kFailure, "could not finish the add: " + why);
    }
    steps.forget();
    status = kDone;
    std::cout << o.name << ": replicating " << o.database << " from " << o.host << ":" << o.port
              << " into station_" << o.name << ", from "
              << (own.empty() ? "the start of domain " + std::to_string(facts.domain_id) : own)
              << "\n";
    return status;
}

int cmd_remove(const std::vector<std::string>& client, const std::vector<std::string>& args) {
    bool drop = false;
    std::string filters = kDefaultFilters;
    std::vector<std::string> positional;
    for (const std::string& a : args) {
        if (a == "--drop-rows") {
            drop = true;
        } else if (a.starts_with("--filters-file=")) {
            filters = a.substr(15);
        } else if (a.starts_with("-")) {
            return fail(kFailure, "unknown option: " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) {
        return fail(kFailure, std::string("usage: ") + kProg +
                                  " remove [--drop-rows] [--filters-file=FILE] NAME");
    }
    const std::string name = positional[0];
    // Names of earlier forms can still be removed.
    if (!matches(name, "[a-z0-9_]{1,32}")) {
        return fail(kFailure, "a station's name is a lower-case letter followed by up to 31 "
                              "lower-case letters, digits or _, and no word the server "
                              "reserves, not '" +
                                  shown(name) + "'");
    }
    UniqueFd lock;
    if (const int rc = lock_fleet(filters, &lock); rc != kDone) {
        return rc;
    }
    remove_stale_private_dirs();
    MysqlHandle central;
    std::vector<Station> before;
    std::optional<LinkState> link;
    bool rows_exist = false;
    if (const int rc = open_fleet(client, name, filters, &central, &before, &link, &rows_exist);
        rc != kDone) {
        return rc;
    }
    MYSQL* c = central.get();
    std::string why;
    std::vector<Station> after;
    std::optional<Station> entry;
    for (const Station& s : before) {
        if (s.name == name) {
            entry = s;
        } else {
            after.push_back(s);
        }
    }
    if (!link && !entry && !(drop && rows_exist)) {
        return fail(kFailure, "no station " + name);
    }
    // The new option file is ready before anything changes; it is put in place once the link
    // is gone.
    const bool write_file = ::access(filters.c_str(), F_OK) == 0 || filters == kDefaultFilters;
    PreparedFile new_filters;
    if (write_file && new_filters.prepare(filters, filters_text(after), 0644, &why) != 0) {
        return fail(kFailure, "could not write " + filters + ": " + why);
    }
    Steps steps;
    const auto failed = [&](const std::string& message) {
        warn(message);
        if (steps.unwind()) {
            warn(name + " was not removed");
        } else {
            warn(name + " was not removed; the next collector-fleet add or remove finishes "
                        "or takes back the change");
        }
        return kFailure;
    };
    const std::string name_lit = lit(c, name);
    if (exec_sql(c,
                 "INSERT INTO " + fleet_table("unfinished_change") +
                     " (name, action, drop_rows, filters_file) VALUES (" + name_lit +
                     ", 'remove', " + (drop ? "1" : "0") + ", " + lit(c, filters) + ")",
                 &why) != 0) {
        return failed("cannot note the remove on the central server: " + why);
    }
    steps.done([c, name_lit](std::string* w) {
        return exec_sql(
            c, "DELETE FROM " + fleet_table("unfinished_change") + " WHERE name = " + name_lit, w);
    });
    if (link) {
        if (exec_sql(c, "STOP SLAVE " + name_lit, &why) != 0) {
            return failed("could not stop the link of " + name + ": " + why);
        }
        if (link->receiving || link->applying) {
            steps.done([c, name_lit](std::string* w) {
                return exec_sql(c, "START SLAVE " + name_lit, w);
            });
        }
    }
    if (entry) {
        if (exec_sql(c, "DELETE FROM " + fleet_table("station") + " WHERE name = " + name_lit,
                     &why) != 0) {
            return failed("could not take " + name + " off the list of stations: " + why);
        }
        steps.done([c, s = *entry](std::string* w) {
            return exec_sql(c,
                            "INSERT INTO " + fleet_table("station") +
                                " (name, host, port, source_db, domain_id, added) VALUES (" +
                                lit(c, s.name) + ", " + lit(c, s.host) + ", " +
                                std::to_string(s.port) + ", " + lit(c, s.source_db) + ", " +
                                std::to_string(s.domain) + ", " + lit(c, s.added) + ")",
                            w);
        });
        if (refresh_view(c, after, &why) != 0) {
            return failed(why);
        }
        steps.done([c, before](std::string* w) { return refresh_view(c, before, w); });
    }
    if (link) {
        if (exec_sql(c, "RESET SLAVE " + name_lit + " ALL", &why) != 0) {
            return failed("could not stop the link of " + name + ": " + why);
        }
    }
    // The link is gone: from here on the remove is finished, by the next add or remove if not
    // by this one.
    steps.forget();
    if (write_file && new_filters.commit(&why) != 0) {
        return fail(kFailure, "could not write " + filters + ": " + why +
                                  "; the next collector-fleet add or remove writes it");
    }
    if (!entry && refresh_view(c, after, &why) != 0) {
        return fail(kFailure, why);
    }
    if (drop &&
        exec_sql(c, "DROP DATABASE IF EXISTS " + quoted_identifier("station_" + name), &why) != 0) {
        return fail(kFailure, "could not drop station_" + name + ": " + why +
                                  "; the next collector-fleet add or remove drops it");
    }
    if (exec_sql(c, "DELETE FROM " + fleet_table("unfinished_change") + " WHERE name = " + name_lit,
                 &why) != 0) {
        return fail(kFailure, "could not finish the remove: " + why);
    }
    if (drop) {
        std::cout << name << ": link removed, its rows dropped\n";
    } else {
        std::cout << name << ": link removed; its rows stay in station_" << name << "\n";
    }
    return kDone;
}

int cmd_status(const std::vector<std::string>& client, const std::vector<std::string>& args) {
    long long max_behind = kMaxBehindSeconds;
    for (const std::string& a : args) {
        if (a.starts_with("--max-behind=")) {
            const std::string v = a.substr(13);
            if (!matches(v, "[0-9]{1,12}")) {
                return fail(kFailure, "--max-behind wants seconds");
            }
            max_behind = std::stoll(v);
        } else {
            return fail(kFailure, "unknown argument: " + a);
        }
    }
    std::string why;
    MysqlHandle central = central_connect(client, &why);
    std::vector<LinkState> states;
    if (!central) {
        return fail(kFailure, "cannot read the replication state of the central server: " + why);
    }
    if (fleet_link_states(central.get(), &states, &why) != 0) {
        return fail(kFailure, why);
    }
    int bad = kDone;
    std::vector<std::string> code;
    std::string ignored;
    if (planted_code(central.get(), "", &code, &ignored) == 0 && !code.empty()) {
        std::string list;
        for (const std::string& c : code) {
            list += (list.empty() ? "" : ", ") + shown(c);
        }
        std::cout << "central server: planted: " << list
                  << " (nothing of the fleet makes code; find the station that sent it)\n";
        bad = kChecked;
    }
    if (states.empty()) {
        std::cerr << "no stations\n";
        return bad;
    }
    std::map<std::string, StationZone> zones;
    std::string zone_why;
    if (station_zones(central.get(), &zones, &zone_why) != 0) {
        warn("the stations' clock zones cannot be read: " + zone_why);
    }
    for (const LinkState& s : states) {
        std::string state;
        if (!s.has_link) {
            state = "down";
        } else if (s.receiving && s.applying) {
            state = "up";
        } else {
            std::string io = s.receiving_text;
            std::string sql = s.applying_text;
            for (std::string* t : {&io, &sql}) {
                std::transform(t->begin(), t->end(), t->begin(), [](unsigned char ch) {
                    return static_cast<char>(std::tolower(ch));
                });
            }
            state = "down (receiving: " + io;
            state += ", applying: ";
            state += sql;
            state += ")";
        }
        if (state != "up") {
            bad = kChecked;
        } else if (link_behind(s.behind, max_behind)) {
            state = "behind";
            bad = kChecked;
        }
        std::string rows = "unknown";
        std::string newest = "unknown";
        TableFacts facts;
        if (matches(s.name, "[a-z0-9_]{1,32}") &&
            table_facts(central.get(), "station_" + s.name, &facts, &ignored) == 0) {
            rows = std::to_string(facts.rows);
            newest = facts.rows > 0 ? facts.max_stopdate : "none";
        }
        std::cout << s.name << ": " << state << ", "
                  << (s.behind >= 0 ? std::to_string(s.behind) + " s" : "unknown")
                  << " behind, newest stop date " << newest << ", " << rows << " rows";
        const auto zone = zones.find(s.name);
        std::cout << ", clock zone "
                  << (zone != zones.end() ? zone->second.zone : "of the central server");
        if (!s.error.empty()) {
            std::cout << "; error: " << s.error;
        }
        // Code a station sent in its log: a trouble even while the link runs, as the
        // central server runs a trigger or function of it for a statement-format event.
        if (matches(s.name, "[a-z0-9_]{1,32}") &&
            planted_code(central.get(), "station_" + s.name, &code, &ignored) == 0 &&
            !code.empty()) {
            std::string list;
            for (const std::string& c : code) {
                list += (list.empty() ? "" : ", ") + shown(c);
            }
            std::cout << "; planted: " << list
                      << " (nothing of the fleet makes code; take the station out and look at "
                         "its server)";
            bad = kChecked;
        }
        std::cout << "\n";
    }
    return bad;
}

} // namespace

int main(int argc, char** argv) {
    umask(077);
    std::vector<std::string> client;
    int i = 0;
    bool help = false;
    std::string why;
    const int split = split_command_line(argc, argv, &client, &i, &help, &why);
    if (help) {
        usage(std::cout);
        return kDone;
    }
    if (split != 0) {
        return fail(kFailure, why);
    }
    if (i >= argc) {
        usage(std::cerr);
        return kFailure;
    }
    const std::string sub = argv[i];
    const std::vector<std::string> args(argv + i + 1, argv + argc);
    if (sub == "add") {
        return cmd_add(client, args);
    }
    if (sub == "remove") {
        return cmd_remove(client, args);
    }
    if (sub == "status") {
        return cmd_status(client, args);
    }
    if (sub == "metrics") {
        return fleet_metrics_command(client, args);
    }
    if (sub == "zone") {
        return fleet_zone_command(client, args);
    }
    usage(std::cerr);
    return kFailure;
}
