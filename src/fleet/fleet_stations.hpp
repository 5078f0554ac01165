// The list of stations on the central server, and what is made from it: the option file of
// filters that maps each station's database onto its own, and the view over all stations.
//
// The fleet's own database collector_fleet holds the list (table station), the note of an
// unfinished change (fleet_journal.hpp) and the view collector_fleet.measurement, which shows
// every station's station_NAME.measurement with a station column. Nothing read back from the
// central server is trusted as a name: every row of the list is checked for the form add writes
// before any of it is used. The option file is read by the server at its start, so the mapping
// holds before any replicated row is applied; it is written whole, with exactly mode 0644.
//
// Results: 0, or 1 with `why`; the texts and verdicts cannot fail.
#pragma once

#include "fleet_central.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The central server's option file of filters, as the package places it.
inline constexpr const char* kDefaultFilters = "/etc/mysql/mariadb.conf.d/60-collector-fleet.cnf";

// The forms of what the list of stations and the notes hold: a host name or address, a
// database name, an account name.
bool host_of_form(std::string_view host);
bool database_of_form(std::string_view database);
bool account_of_form(std::string_view account);

// A name that add takes, or one of an earlier form that remove still takes.
bool station_name_of_any_form(std::string_view name);

// A table of the fleet's database, quoted: collector_fleet.TABLE.
std::string fleet_table(std::string_view table);

struct Station {
    std::string name;
    std::string host;
    unsigned int port = 0;
    std::string source_db;
    std::uint32_t domain = 0;
    std::string added; // as the server gives it
};

// Makes the fleet's database and its tables where they are missing.
int ensure_fleet_db(MYSQL* c, std::string& why);

// The list of stations, by name; refused whole when a row is not of the form add writes.
int read_stations(MYSQL* c, std::vector<Station>& out, std::string& why);

// Puts `s` on the list (with the server's time of now when `s.added` is empty), or takes
// station `name` off it.
int list_station(MYSQL* c, const Station& s, std::string& why);
int unlist_station(MYSQL* c, std::string_view name, std::string& why);

// The text of the option file of filters for `stations`.
std::string filters_text(const std::vector<Station>& stations);

// The option file `file` written whole for `stations`.
int write_filters(const std::string& file, const std::vector<Station>& stations, std::string& why);

// The text of `path` into `out`, or no text when there is no such file.
int read_file(const std::string& path, std::optional<std::string>& out, std::string& why);

// The view collector_fleet.measurement made anew from `stations`.
int refresh_view(MYSQL* c, const std::vector<Station>& stations, std::string& why);

// The link of `name` as the central server has it (names compared as the server does, ignoring
// case) into `out`; no value when there is none.
int find_link(MYSQL* c, std::string_view name, std::optional<LinkState>& out, std::string& why);

// Whether the database `database` exists, into `exists`.
int schema_exists(MYSQL* c, std::string_view database, bool& exists, std::string& why);

// The link's table filter in the running server (every table of station_NAME and nothing else);
// the link's applier must be stopped.
int set_table_filter(MYSQL* c, std::string_view name, std::string& why);

// The link of `name` stopped and forgotten.
int drop_link(MYSQL* c, std::string_view name, std::string& why);

// Waits until the link of `name` has logged in to its station: 1 with `why` when it cannot
// (refused, the certificate not verified, or no login within `seconds`).
int wait_for_login(MYSQL* c, std::string_view name, int seconds, std::string& why);
