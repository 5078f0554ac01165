/*
 * Connects the fleet tools to the central server and to stations, and reports what it finds there
 * in words an operator can act on. Command-line words pass through split_command_line and
 * check_client_options, then fleet_option_text turns them into the text of a private option file
 * that client_connect hands to db_open; station_connect takes its values as parameters instead.
 * With a central connection, fleet_link_states joins the server's replication status with the list
 * of registered stations and words errors through explain_link_error. planted_code lists views,
 * triggers, routines and events, and its answer is complete just when planted_code_visible has
 * accepted the same account. The functions that can fail return 0 or 1 and put the reason into
 * `why`.
 */
#include "fleet_central.hpp"

#include "child_process.hpp"
#include "db_session.hpp"
#include "numbers.hpp"
#include "shown_bytes.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <unistd.h>

namespace {

// Words the server reserves, and the scopes a variable name can start with: none of them can
// name a connection whose variables are set as NAME.replicate_do_db.
// clang-format off
constexpr std::string_view kReservedWords[] = {
    "accessible", "add", "all", "alter", "analyze", "and", "as", "asc", "asensitive", "before",
    "between", "bigint", "binary", "blob", "both", "by", "call", "cascade", "case", "change",
    "char", "character", "check", "collate", "column", "condition", "constraint", "continue",
    "convert", "create", "cross", "current_date", "current_role", "current_time",
    "current_timestamp", "current_user", "cursor", "database", "databases", "day_hour",
    "day_microsecond", "day_minute", "day_second", "dec", "decimal", "declare", "default",
    "delayed", "delete", "delete_domain_id", "desc", "describe", "deterministic", "distinct",
    "distinctrow", "div", "do_domain_ids", "double", "drop", "dual", "each", "else", "elseif",
    "enclosed", "escaped", "except", "exists", "exit", "explain", "false", "fetch", "float",
    "float4", "float8", "for", "force", "foreign", "from", "fulltext", "general", "grant", "group",
    "having", "high_priority", "hour_microsecond", "hour_minute", "hour_second", "if", "ignore",
    "ignore_domain_ids", "ignore_server_ids", "in", "index", "infile", "inner", "inout",
    "insensitive", "insert", "int", "int1", "int2", "int3", "int4", "int8", "integer", "intersect",
    "interval", "into", "is", "iterate", "join", "key", "keys", "kill", "leading", "leave", "left",
    "like", "limit", "linear", "lines", "load", "localtime", "localtimestamp", "lock", "long",
    "longblob", "longtext", "loop", "low_priority", "master_heartbeat_period",
    "master_ssl_verify_server_cert", "match", "maxvalue", "mediumblob", "mediumint", "mediumtext",
    "middleint", "minute_microsecond", "minute_second", "mod", "modifies", "natural", "not",
    "no_write_to_binlog", "null", "numeric", "offset", "on", "optimize", "option", "optionally",
    "or", "order", "out", "outer", "outfile", "over", "page_checksum", "parse_vcol_expr",
    "partition", "position", "precision", "primary", "procedure", "purge", "range", "read", "reads",
    "read_write", "real", "recursive", "ref_system_id", "references", "regexp", "release", "rename",
    "repeat", "replace", "require", "resignal", "restrict", "return", "returning", "revoke",
    "right", "rlike", "rows", "row_number", "schema", "schemas", "second_microsecond", "select",
    "sensitive", "separator", "set", "show", "signal", "slow", "smallint", "spatial", "specific",
    "sql", "sqlexception", "sqlstate", "sqlwarning", "sql_big_result", "sql_calc_found_rows",
    "sql_small_result", "ssl", "starting", "stats_auto_recalc", "stats_persistent",
    "stats_sample_pages", "straight_join", "table", "terminated", "then", "tinyblob", "tinyint",
    "tinytext", "to", "trailing", "trigger", "true", "undo", "union", "unique", "unlock",
    "unsigned", "update", "usage", "use", "using", "utc_date", "utc_time", "utc_timestamp",
    "values", "varbinary", "varchar", "varcharacter", "varying", "when", "where", "while", "window",
    "with", "write", "xor", "year_month", "zerofill", "global", "session", "local", "persist",
    "mysql", "system",
};
// clang-format on

// The longest station name: the connection names of the server hold at most 64 characters,
// station_NAME must fit a database name, and the list of stations holds 32.
constexpr std::size_t kMaxStationName = 32;

constexpr unsigned int kConnectTimeoutSeconds = 10;
// Long enough for STOP ALL SLAVES and a snapshot's statements.
constexpr unsigned int kReadWriteTimeoutSeconds = 600;

// The option's name in "--name=value" or "--name", without the leading dashes.
std::string_view option_name(std::string_view option) {
    // The caller must have seen the two dashes already, since removing two characters from a
    // shorter text is undefined. check_client_options tests for them first, and fleet_option_text
    // runs that check before its loop.
    option.remove_prefix(2);
    // Without "=" find gives npos and substr takes the rest: "--host=db1" gives "host",
    // "--compress" gives "compress".
    return option.substr(0, option.find('='));
}

// True when `name` abbreviates "password" as the client would take it ("pa" and longer), or
// names it with a "loose-" or "maximum-" prefix.
bool is_password_option(std::string_view name) {
    // A prefixed option still sets the password, so the prefix is cut before the comparison:
    // "loose-pass" is tested as "pass".
    for (std::string_view prefix : {"loose-", "loose_", "maximum-", "maximum_"}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
        }
    }
    constexpr std::string_view kPassword = "password";
    // The comparison runs from the full word to the name, so "pa" and "passw" match while "port"
    // and "passwords" do not.
    return name.size() >= 2 && kPassword.starts_with(name);
}

// access checks with the process's real user and group. A missing file and a forbidden one both
// give false.
bool readable(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

// The files the client reads by itself, in its order, with the extra file among them.
std::vector<std::string> default_files(const std::string& extra) {
    // The order matters: the client lets a value from a later file replace one from an earlier
    // file, so the user's own file comes last.
    std::vector<std::string> files;
    for (const char* f : {"/etc/my.cnf", "/etc/mysql/my.cnf"}) {
        if (readable(f)) {
            files.emplace_back(f);
        }
    }
    // MYSQL_HOME is looked at just when MARIADB_HOME is unset or empty.
    for (const char* home_var : {"MARIADB_HOME", "MYSQL_HOME"}) {
        const char* home = std::getenv(home_var);
        if (home != nullptr && *home != '\0') {
            std::string f = std::string(home) + "/my.cnf";
            if (readable(f)) {
                files.push_back(f);
            }
            // This stands outside the readability test: the first variable that is set ends the
            // search, even when its folder holds no readable my.cnf.
            break;
        }
    }
    // The extra file is added untested, unlike the standard ones. The operator named it, so
    // fleet_option_text must be able to report it as unreadable instead of passing over it
    // silently.
    if (!extra.empty()) {
        files.push_back(extra);
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        std::string f = std::string(home) + "/.my.cnf";
        if (readable(f)) {
            files.push_back(f);
        }
    }
    return files;
}

} // namespace

// The one place that forms a station's database name: "lab1" gives "station_lab1". The name is not
// checked here; valid_station_name does that.
std::string station_database(std::string_view name) {
    return "station_" + std::string(name);
}

// Accepts 1 to 32 characters, a lower-case letter first, then lower-case letters, digits and
// underscores: "lab_2" passes, while "2lab", "Lab" and "group" (reserved) fail. The test for empty
// must come before name[0] is read.
bool valid_station_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxStationName || name[0] < 'a' || name[0] > 'z') {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    // An exact comparison is enough, because the loop above has let through lower-case letters
    // alone and the table is written in lower case.
    return std::find(std::begin(kReservedWords), std::end(kReservedWords), name) ==
           std::end(kReservedWords);
}

// Stops at the first option it refuses; `why` is left untouched when it returns 0.
int check_client_options(const std::vector<std::string>& client_options, std::string& why) {
    for (const std::string& o : client_options) {
        // Tested before the general form, so that "-pSECRET" gets the advice about option files.
        // The message leaves the option out, since repeating it would show the password.
        if (o.starts_with("-p") || (o.starts_with("--") && is_password_option(option_name(o)))) {
            why = "no password on the command line: put it into an option file "
                  "(--defaults-file=)";
            return 1;
        }
        // Short options such as "-u" are refused because fleet_option_text needs a name to write
        // into an option file; a bare "--" has none.
        if (!o.starts_with("--") || o.size() == 2) {
            why = "client options are given as --name=value or --name, not " + shown_bytes(o);
            return 1;
        }
    }
    return 0;
}

// Splits at the first word without a leading dash. For "prog --host=db1 list x", `client` gets
// "--host=db1" and `first` becomes 2, the index of "list". What follows the subcommand is not
// looked at, so a "-h" there is left to the subcommand.
int split_command_line(int argc, char** argv, std::vector<std::string>& client, int& first,
                       bool& help, std::string& why) {
    client.clear();
    help = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Help wins over the options before it, which are not checked. Setting `first` to argc
        // makes find_subcommand return null. Note that "-h" is taken as help here, not as the
        // client's short form for the host.
        if (a == "-h" || a == "--help") {
            help = true;
            first = argc;
            return 0;
        }
        // The "--" itself is stepped over, so `first` points at the word after it, or equals argc
        // when nothing follows.
        if (a == "--") {
            ++i;
            break;
        }
        if (!a.starts_with("-")) {
            break;
        }
        client.emplace_back(a);
    }
    // Set before the check, so `first` is valid even when an option is refused. It equals argc
    // when no subcommand was given.
    first = i;
    return check_client_options(client, why);
}

// Lists each subcommand with its arguments, then its help text wrapped to lines of at most 88
// characters, as long as the single words fit.
std::string subcommand_usage(std::string_view prog, std::span<const Subcommand> subcommands) {
    std::string text = "Usage: " + std::string(prog) + " [CLIENT OPTIONS] SUBCOMMAND [ARGS]\n\n";
    for (const Subcommand& s : subcommands) {
        text += std::string("  ") + s.name + " " + s.arguments + "\n";
        // Seven blanks here and the one put before each word make the help text start at the ninth
        // column.
        std::string line = "       ";
        std::string_view rest = s.help;
        while (!rest.empty()) {
            // For the last word find gives npos, which min cuts down to the length of what is
            // left.
            const std::size_t end = std::min(rest.find(' '), rest.size());
            // Counts the blank before the word: on a line of 80 characters a word of 7 makes 88
            // and stays, a word of 8 makes 89 and starts a new line.
            if (line.size() + 1 + end > 88) {
                text += line + "\n";
                line = "       ";
            }
            line += " ";
            line += rest.substr(0, end);
            // Takes the word and the blank after it. The last word has no blank, and min keeps the
            // removal within the text, leaving `rest` empty to end the loop.
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        text += line + "\n";
    }
    return text;
}

// Returns a pointer into the caller's table, valid as long as that table is. Null stands both for
// a missing subcommand and for an unknown one; the caller can tell them apart by comparing `first`
// with argc.
const Subcommand* find_subcommand(std::span<const Subcommand> subcommands, int argc, char** argv,
                                  int first) {
    if (first >= argc) {
        return nullptr;
    }
    const std::string_view name = argv[first];
    for (const Subcommand& s : subcommands) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

int fleet_option_text(const std::vector<std::string>& client_options,
                      const std::vector<ClientOption>& extra, std::string& text, std::string& why) {
    // Checked here too because client_connect passes its list straight on, and option_name below
    // relies on the two dashes.
    if (check_client_options(client_options, why) != 0) {
        return 1;
    }
    std::string defaults_file;
    std::string extra_file;
    bool no_defaults = false;
    std::vector<ClientOption> options;
    for (const std::string& o : client_options) {
        const std::string_view name = option_name(o);
        const std::size_t eq = o.find('=');
        // Cuts at the first "=", so a value may hold more of them: "--init-command=SET a=1" keeps
        // "SET a=1".
        std::string value = eq == std::string::npos ? std::string() : o.substr(eq + 1);
        // The options that choose files steer this function and are not copied into the text. Both
        // spellings, with dashes and with underscores, are accepted; if one is repeated, the last
        // value counts.
        if (name == "defaults-file" || name == "defaults_file") {
            defaults_file = value;
        } else if (name == "defaults-extra-file" || name == "defaults_extra_file") {
            extra_file = value;
        } else if (name == "no-defaults" || name == "no_defaults") {
            no_defaults = true;
        } else if (name == "defaults-group-suffix" || name == "print-defaults") {
            // Only the [client] group is read.
        } else if (eq == std::string::npos) {
            // No value at all differs from an empty one: "--compress" is stored with nullopt,
            // "--compress=" with an empty string.
            options.push_back(ClientOption{std::string(name), std::nullopt});
        } else {
            options.push_back(ClientOption{std::string(name), std::move(value)});
        }
    }
    options.insert(options.end(), extra.begin(), extra.end());
    std::vector<std::string> includes;
    // A defaults file replaces the whole standard list, the extra file included, and wins over
    // --no-defaults. With --no-defaults alone no file is read, not even the extra one. An empty
    // "--defaults-file=" counts as not given.
    if (!defaults_file.empty()) {
        includes.push_back(defaults_file);
    } else if (!no_defaults) {
        includes = default_files(extra_file);
    }
    // The standard files were tested when the list was built; this catches a defaults or extra
    // file that the operator named and that cannot be read.
    for (const std::string& f : includes) {
        if (!readable(f)) {
            why = "cannot read the option file " + f;
            return 1;
        }
    }
    if (!client_option_text(includes, options, text)) {
        why = "a client option or an option file's name holds a line end";
        return 1;
    }
    return 0;
}

namespace {

// The tools' waits and character set; the server and the account are the caller's.
DbTarget tool_target() {
    DbTarget t;
    t.host = nullptr;
    t.charset = "utf8mb4";
    t.connect_seconds = kConnectTimeoutSeconds;
    t.read_write_seconds = kReadWriteTimeoutSeconds;
    return t;
}

} // namespace

// On success `out` holds the open connection. It is emptied first, so a caller that passes a used
// one does not keep the old connection after a failure in the options.
int client_connect(const std::vector<std::string>& client_options, MysqlPtr& out,
                   std::string& why) {
    out.reset();
    std::string text;
    if (fleet_option_text(client_options, {}, text, why) != 0) {
        return 1;
    }
    // Declared at function level so that it outlives db_open, which is given its path through
    // target.option_file.
    ClientOptionFile file;
    if (!file.create(text)) {
        why = "cannot write a private option file";
        return 1;
    }
    // The server, the account and TLS come from the client's options as the operator gives
    // them, and the waits are the tool's own (a snapshot's statements run for minutes), not a
    // step of a run's time budget.
    DbTarget target = tool_target();
    target.option_file = file.path().c_str();
    DbError error;
    if (db_open(out, target, error) != kDbDone) {
        why = error.text;
        return 1;
    }
    return 0;
}

// Takes the server and the account from its parameters and sets no option file. On a failed
// connect `error_number` gets the code, which the caller can pass to refused_login; on success it
// is 0.
int station_connect(const std::string& host, unsigned int port, const std::string& user,
                    const std::string& password, const std::string& ca, MysqlPtr& out,
                    unsigned int& error_number, std::string& why) {
    // A station is reached over the network, always over TLS with its certificate verified.
    DbTarget target = tool_target();
    target.host = host.c_str();
    target.port = port;
    target.user = user.c_str();
    target.password = password.c_str();
    target.tls_ca = ca.c_str();
    DbError error;
    if (db_open(out, target, error) != kDbDone) {
        why = error.text;
        error_number = error.code;
        return 1;
    }
    error_number = 0;
    return 0;
}

// Separates a station that answered but did not let the account in from one that cannot be
// reached: 1045 gives true, 2003 gives false. The TLS failure 2026 counts as refused as well.
bool refused_login(unsigned int error_number) {
    return error_number == 1045 || error_number == 2026 || error_number == 1044 ||
           error_number == 1698 || error_number == 1251;
}

// `io` tells which half of the link failed, receiving or applying, and so which table of codes
// applies. The result is the explanation followed by the server's own text in brackets, so a code
// without an entry still shows its number and that text.
std::string explain_link_error(bool io, unsigned int error_number, std::string_view text,
                               std::string_view name) {
    const std::string n(name);
    std::string plain;
    if (io) {
        switch (error_number) {
        // One code covers several failures to read the binary log, so the server's text decides.
        // Rows that are gone need a new snapshot; for the rest the advice to drop rows would be
        // wrong.
        case 1236:
            if (text.find("purged") != std::string_view::npos ||
                text.find("Could not find GTID state") != std::string_view::npos) {
                plain = "the station's binary log no longer reaches back to the last row this "
                        "server has (purged or expired while the link was down); rows are "
                        "missing and only a new snapshot brings them: collector-fleet remove "
                        "--drop-rows " +
                        n + ", then add it again";
            } else {
                plain = "the station cannot send the next rows from its binary log";
            }
            break;
        case 2002:
        case 2003:
        case 2005:
        case 2006:
        case 2013:
            plain = "the station cannot be reached (link down or its server stopped); trying "
                    "again";
            break;
        case 1045:
            plain = "the station refused the replication account (password, account or "
                    "allowed host)";
            break;
        case 2026:
            plain = "TLS failed: the station's certificate is not signed by the CA given to "
                    "add, or does not name the host";
            break;
        case 1593:
            plain = "the station's server id or replication domain is also another server's";
            break;
        default:
            plain = "error " + std::to_string(error_number);
        }
    } else {
        switch (error_number) {
        case 1062:
            plain = "a row arrived that " + station_database(n) +
                    " already holds (written there on this server?); a new snapshot mends it: "
                    "collector-fleet remove --drop-rows " +
                    n + ", then add it again";
            break;
        case 1032:
            plain = "a row to change is missing from " + station_database(n) +
                    " (changed there on this server?); a new snapshot mends it: "
                    "collector-fleet remove --drop-rows " +
                    n + ", then add it again";
            break;
        // The server's errors for an unknown database and an unknown table.
        case 1049:
        case 1146:
            plain = "the rows would land outside " + station_database(n) +
                    ": the central server runs without the option file that collector-fleet "
                    "add wrote";
            break;
        default:
            plain = "error " + std::to_string(error_number);
        }
    }
    // The server's text names what the station sent (its host, its error): shown safely.
    return plain + " (" + shown_bytes(text) + ")";
}

namespace {

// A whole non-negative number, or -1.
long long digits_value(const std::optional<std::string>& text) {
    long long v = -1;
    // NULL and text that is not a number both give -1, so a caller can tell "unknown" from a real
    // 0.
    return text && read_number(*text, v, 0LL) == 0 ? v : -1;
}

} // namespace

// Gives one entry for each name that has a link, is registered, or both, sorted by name. With a
// link for lab1 and with lab1 and lab2 registered, lab1 carries both marks and lab2 an error
// saying that it has no link. When the status cannot be read, it returns 1 and `out` stays empty.
int fleet_link_states(MYSQL* central, std::vector<LinkState>& out, std::string& why) {
    out.clear();
    std::vector<SqlRow> rows;
    std::vector<std::string> columns;
    if (query_sql(central, "SHOW ALL SLAVES STATUS", rows, columns, why) != 0) {
        why = "cannot read the replication state of the central server: " + why;
        return 1;
    }
    // Columns are found by name because their positions are not fixed. A missing one gives
    // columns.size(), an index past the row's end, which the range tests below turn into an empty
    // or default value.
    const auto column = [&](std::string_view name) -> std::size_t {
        const auto it = std::find(columns.begin(), columns.end(), name);
        return static_cast<std::size_t>(it - columns.begin());
    };
    const std::size_t c_name = column("Connection_name");
    const std::size_t c_io = column("Slave_IO_Running");
    const std::size_t c_sql = column("Slave_SQL_Running");
    const std::size_t c_behind = column("Seconds_Behind_Master");
    const std::size_t c_ioe = column("Last_IO_Errno");
    const std::size_t c_iot = column("Last_IO_Error");
    const std::size_t c_sqe = column("Last_SQL_Errno");
    const std::size_t c_sqt = column("Last_SQL_Error");
    const std::size_t c_rewrite = column("Replicate_Rewrite_DB");
    const std::size_t c_do = column("Replicate_Do_DB");
    const auto cell = [](const SqlRow& r, std::size_t i) -> std::string {
        return i < r.size() && r[i] ? *r[i] : std::string();
    };
    std::map<std::string, LinkState> states;
    for (const SqlRow& r : rows) {
        LinkState s;
        s.name = cell(r, c_name);
        // The server's default connection has an empty name and belongs to no station.
        if (s.name.empty()) {
            continue;
        }
        s.has_link = true;
        s.receiving_text = cell(r, c_io);
        s.applying_text = cell(r, c_sql);
        // A state such as "Connecting" counts as not receiving; the text is kept beside the flag
        // so that it can still be shown.
        s.receiving = s.receiving_text == "Yes";
        s.applying = s.applying_text == "Yes";
        // The server gives NULL here while it cannot tell the delay, which becomes -1 and not a
        // delay of 0.
        s.behind = c_behind < r.size() ? digits_value(r[c_behind]) : -1;
        // Without max, the -1 for an unreadable cell would turn into a huge unsigned error number;
        // it becomes 0, no error.
        s.io_errno = static_cast<unsigned int>(
            std::max(0LL, c_ioe < r.size() ? digits_value(r[c_ioe]) : 0LL));
        s.sql_errno = static_cast<unsigned int>(
            std::max(0LL, c_sqe < r.size() ? digits_value(r[c_sqe]) : 0LL));
        s.rewrite_db = cell(r, c_rewrite);
        s.do_db = cell(r, c_do);
        // One error is shown for a link, and the applying side goes first when both have failed.
        // With neither, the text stays empty.
        if (s.sql_errno != 0) {
            s.error = explain_link_error(false, s.sql_errno, cell(r, c_sqt), s.name);
        } else if (s.io_errno != 0) {
            s.error = explain_link_error(true, s.io_errno, cell(r, c_iot), s.name);
        }
        // Copied out beforehand, because `s` and the name inside it are moved in the next call.
        std::string key = s.name;
        states.emplace(std::move(key), std::move(s));
    }
    std::vector<SqlRow> registered;
    // Takes the reason when the list of stations cannot be read. That is no failure of this
    // function: the links found above are still returned, with none marked as registered.
    std::string ignored;
    // No list of stations yet: no station is registered.
    if (query_sql(central, "SELECT name FROM " + quoted_identifier(kFleetDatabase) + ".station",
                  registered, ignored) == 0) {
        for (const SqlRow& r : registered) {
            if (r.empty() || !r[0] || r[0]->empty()) {
                continue;
            }
            // Finds the entry made from the link, or adds a new one for a station that has none;
            // has_link below tells the two apart.
            LinkState& s = states[*r[0]];
            s.name = *r[0];
            s.registered = true;
            if (!s.has_link) {
                s.error = "no replication link on this server (collector-fleet add " + s.name + ")";
            }
        }
    }
    for (auto& [name, s] : states) {
        out.push_back(std::move(s));
    }
    return 0;
}

// Each entry of `out` reads "type schema.name", such as "trigger station_lab1.t1". An empty
// `database` means the whole server except the stations' copies; otherwise that one database is
// searched. information_schema hides what the account has no rights to, so an empty list proves
// nothing until planted_code_visible has returned 0.
int planted_code(MYSQL* connection, std::string_view database, std::vector<std::string>& out,
                 std::string& why) {
    out.clear();
    std::string where;
    std::string views;
    // In the pattern the backslash makes the underscore literal. Unescaped it would match any
    // character, and a schema named "stationx1" would be passed over as if it were a station's
    // copy.
    if (database.empty()) {
        // Outside the stations' copies: everything but the server's own schema of routines and
        // views, and the fleet's own view.
        where = " NOT IN ('sys', 'information_schema', 'performance_schema') AND %s NOT LIKE "
                "'station\\_%'";
        views = "TABLE_SCHEMA = 'collector_fleet' AND TABLE_NAME <> 'measurement'";
    } else {
        std::string db;
        // The name goes into the statement as text, so it has to be quoted first, and the
        // connection is needed for that.
        if (sql_literal(connection, database, db, why) != 0) {
            return 1;
        }
        where = " = " + db;
        views = "TABLE_SCHEMA = " + db;
    }
    // The two procedures the server itself installs in mysql.
    const std::string routines = database.empty()
                                     ? " AND NOT (ROUTINE_SCHEMA = 'mysql' AND ROUTINE_NAME IN"
                                       " ('AddGeometryColumn', 'DropGeometryColumn'))"
                                     : "";
    // Builds the condition for one column. With no database the text needs the column twice, and
    // "%s" marks the second place: EVENT_SCHEMA gives "EVENT_SCHEMA NOT IN (...) AND EVENT_SCHEMA
    // NOT LIKE ...". With a database it is "EVENT_SCHEMA = " and the literal, with no second place
    // to fill.
    const auto in = [&](const char* column) {
        std::string w = std::string(column) + where;
        const std::size_t at = w.find("%s");
        if (at != std::string::npos) {
            w.replace(at, 2, column);
        }
        return w;
    };
    std::vector<SqlRow> rows;
    // The four selects must keep the same three columns, since the loop below reads them by
    // position. The sorting makes the list come out in the same order for the same objects.
    if (query_sql(connection,
                  "SELECT 'view', TABLE_SCHEMA, TABLE_NAME FROM information_schema.VIEWS WHERE " +
                      views +
                      " UNION ALL SELECT 'trigger', TRIGGER_SCHEMA, TRIGGER_NAME"
                      " FROM information_schema.TRIGGERS WHERE " +
                      in("TRIGGER_SCHEMA") +
                      " UNION ALL SELECT LOWER(ROUTINE_TYPE), ROUTINE_SCHEMA, ROUTINE_NAME"
                      " FROM information_schema.ROUTINES WHERE " +
                      in("ROUTINE_SCHEMA") + routines +
                      " UNION ALL SELECT 'event', EVENT_SCHEMA, EVENT_NAME"
                      " FROM information_schema.EVENTS WHERE " +
                      in("EVENT_SCHEMA") + " ORDER BY 1, 2, 3",
                  rows, why) != 0) {
        return 1;
    }
    for (const SqlRow& r : rows) {
        if (r.size() == 3) {
            out.push_back(r[0].value_or("") + " " + r[1].value_or("") + "." + r[2].value_or(""));
        }
    }
    return 0;
}

// Succeeds when the account holds SELECT, TRIGGER and EVENT globally. USER_PRIVILEGES lists global
// rights, so a grant on a single database does not count.
int planted_code_visible(MYSQL* connection, std::string& why) {
    // USER_PRIVILEGES names the account as 'user'@'host'; CURRENT_USER() gives user@host, and
    // only the user's part can hold an @.
    std::vector<SqlRow> rows;
    // Splits at the last "@" and quotes both parts: for "ops@lab@localhost" the length 17 less 9
    // for the host less 1 leaves 7 characters, "ops@lab", and the name becomes
    // 'ops@lab'@'localhost'.
    if (query_sql(connection,
                  "SELECT COUNT(DISTINCT PRIVILEGE_TYPE) FROM information_schema.USER_PRIVILEGES"
                  " WHERE GRANTEE = CONCAT('''', LEFT(CURRENT_USER(), CHAR_LENGTH(CURRENT_USER())"
                  " - CHAR_LENGTH(SUBSTRING_INDEX(CURRENT_USER(), '@', -1)) - 1), '''@''',"
                  " SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''')"
                  " AND PRIVILEGE_TYPE IN ('SELECT', 'TRIGGER', 'EVENT')",
                  rows, why) != 0) {
        return 1;
    }
    // The count arrives as text. With DISTINCT each of the three rights counts once, so "3" means
    // that none is missing.
    if (rows.size() != 1 || rows[0].size() != 1 || rows[0][0].value_or("") != "3") {
        why = "the account sees not every trigger, routine and event: it needs SELECT, TRIGGER "
              "and EVENT on *.*";
        return 1;
    }
    return 0;
}
