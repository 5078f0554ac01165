// The fleet's servers as collector-fleet and collector-station see them: connections made from
// the database client's options or to a station over verified TLS, the names the fleet gives,
// and the one reading of every station's link on the central server.
//
// Connections. A tool takes the database client's options before its subcommand in the
// --name=value form (--defaults-file=, --defaults-extra-file=, --no-defaults, --host=, --port=,
// --socket=, --user=, --ssl-ca=, ...). They become a private option file: the option files the
// client would read (the one of --defaults-file=, or the system's, the extra one and the
// user's), then every given option in [client], so that a given option wins over a file's as it
// does for the client. A password option, or any abbreviation of it, is refused: passwords
// never go on a command line. Every connection is opened by the store's db_open with the tools'
// waits (10 s to connect, 600 s for each read and write: long enough for STOP ALL SLAVES and a
// snapshot's statements) and uses utf8mb4; rows of `measurement` are read as their bytes.
// Statements and rows go through the store's query layer (db_query.hpp).
//
// The links. fleet_link_states reads SHOW ALL SLAVES STATUS and the list of stations once,
// and is the only place that parses a link's status; the status text and its exit status are
// made from what it gives.
//
// Results: 0 on success, 1 with `why` (never a password in it); the texts and verdicts cannot
// fail.
#pragma once

#include "child_process.hpp"
#include "db_handles.hpp"
#include "db_query.hpp"
#include "db_session.hpp" // quoted_identifier, for the names the fleet puts into SQL

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The central server's database of the fleet: the list of stations and the view over them.
inline constexpr std::string_view kFleetDatabase = "collector_fleet";

// An index hint that only a base table takes, for every statement that reads a station's copy
// of its table: a station can replace its table by a view over a function of its own, which would
// run with the reader's rights; named with this hint, such a view is refused before anything of
// it runs, also inside the view over all stations. It changes no plan of the readers' queries.
inline constexpr const char* kBaseTableOnly = " IGNORE INDEX FOR GROUP BY (PRIMARY)";

// The central server's database of station `name`'s copy: station_NAME.
std::string station_database(std::string_view name);

// A station's name is a replication connection name and the prefix of its structured
// variables (NAME.replicate_do_db), and part of the database name station_NAME: a letter,
// then up to 31 lower-case letters, digits or _, and not a word the server reserves.
bool valid_station_name(std::string_view name);

// The rule of valid_station_name as a message says it.
inline constexpr const char* kStationNameRule =
    "a station's name is a lower-case letter followed by up to 31 lower-case letters, digits or "
    "_, and no word the server reserves";

// 0 when `client_options` are client options the tools take; 1 with `why` (a password
// option, an option not in the --name=value or --name form).
int check_client_options(const std::vector<std::string>& client_options, std::string& why);

// The tools' command line, `argv`: the client options before the subcommand (up to the first
// word that is not an option, or up to "--") into `client`, and the subcommand's index into
// `first` (argc when none follows): 0, or 1 with `why` (refused client options). `help` is set,
// and nothing checked, when -h or --help comes among the client options.
int split_command_line(int argc, char** argv, std::vector<std::string>& client, int& first,
                       bool& help, std::string& why);

// A subcommand of collector-fleet or collector-station: its name, the function that does it
// with the client options given before it and its own arguments (giving the exit status), and
// its entry in the usage.
struct Subcommand {
    const char* name;
    int (*function)(const std::vector<std::string>& client, const std::vector<std::string>& args);
    const char* arguments;
    const char* help;
};

// The usage of `prog`: each of `subcommands` with its arguments, its help wrapped under it to
// 88 columns.
std::string subcommand_usage(std::string_view prog, std::span<const Subcommand> subcommands);

// The subcommand at argv[first] (split_command_line's `first`) among `subcommands`, or nullptr
// when there is none or it is not one of them.
const Subcommand* find_subcommand(std::span<const Subcommand> subcommands, int argc, char** argv,
                                  int first);

// The private option file's text (client_option_text) for `client_options` followed by
// `extra` options in [client] (e.g. the user): 0, or 1 with `why` (refused options, an option
// file that cannot be read, a line end in a name).
int fleet_option_text(const std::vector<std::string>& client_options,
                      const std::vector<ClientOption>& extra, std::string& text, std::string& why);

// A connection made with `client_options` (as the tools take them before the subcommand) into
// `out`: 0, or 1 with `why` (the client library's error text).
int client_connect(const std::vector<std::string>& client_options, MysqlPtr& out, std::string& why);

// A connection to a station at `host`:`port` as `user` over TLS, its certificate verified
// against `ca` and its name against `host`, into `out`: 0, or 1 with `why` and the client's
// error number in `error_number`.
int station_connect(const std::string& host, unsigned int port, const std::string& user,
                    const std::string& password, const std::string& ca, MysqlPtr& out,
                    unsigned int& error_number, std::string& why);

// Whether the client's error `error_number` means that the station refused the account or its
// certificate could not be verified (rather than that it could not be reached).
bool refused_login(unsigned int error_number);

struct LinkState {
    std::string name;        // the station (its connection name)
    bool registered = false; // listed in collector_fleet.station
    bool has_link = false;   // the central server has a replication connection of this name
    bool receiving = false;  // Slave_IO_Running is Yes
    bool applying = false;   // Slave_SQL_Running is Yes
    long long behind = -1;   // Seconds_Behind_Master, -1 when unknown
    std::string error;       // the last error as status explains it, or empty
    // As the server says them: Slave_IO_Running ("Yes", "No", "Connecting", ...) and
    // Slave_SQL_Running; empty without a link.
    std::string receiving_text;
    std::string applying_text;
    // The last errors' numbers (0: none) and the link's filters as the server applies them.
    unsigned int io_errno = 0;
    unsigned int sql_errno = 0;
    std::string rewrite_db; // Replicate_Rewrite_DB
    std::string do_db;      // Replicate_Do_DB
};

// Every registered station and every link, sorted by name: 0, or 1 with `why` (the
// replication state cannot be read; a missing list of stations counts as none).
int fleet_link_states(MYSQL* central, std::vector<LinkState>& out, std::string& why);

// The link's error in plain words followed by the server's text: `io` for the receiving
// thread's error, else the applying thread's; `name` is the station's.
std::string explain_link_error(bool io, unsigned int error_number, std::string_view text,
                               std::string_view name);

// The code that a station's binary log can plant on the central server and that nothing of the
// fleet makes, each as "KIND SCHEMA.NAME", into `out`: views, triggers, routines and events in
// `database` (a station's copy), or, for an empty `database`, triggers, routines and events
// outside the stations' copies and the server's own schemas (and views in the fleet's database
// beside its view): 0, or 1 with `why`. The fleet's readers never run any of it
// (kBaseTableOnly); the central server's applier runs a trigger or function for a
// statement-format event that names it.
int planted_code(MYSQL* connection, std::string_view database, std::vector<std::string>& out,
                 std::string& why);

// Whether the account of `connection` sees all the code planted_code looks for: the server
// shows a trigger or an event only to an account that may make one, so it needs SELECT, TRIGGER
// and EVENT on every database (granted to it globally): 0, or 1 with `why` (it lacks one, or its
// rights cannot be read).
int planted_code_visible(MYSQL* connection, std::string& why);
