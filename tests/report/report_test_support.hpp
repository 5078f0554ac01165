// What the tests of the operator's view share: rows of a known shape, programs fed a file on
// standard input, lines of the metrics and what promtool says of them, a plain HTTP fetch and
// the names in a folder.
#pragma once

#include "process.hpp"

#include <string>
#include <vector>

// One row of `measurement` as the collector stores it; `day` is days since 1970-01-01.
struct KnownRow {
    long long day;
    std::string stoptime = "08:15:00";
    std::string filter = "A0312";
    std::string flowrate = "2.30";
    std::string samplingtime = "23:59:00";
    std::string standard = "1.013";
    std::string operating = "1234.5";
    std::string tam = "21.4";
    std::string tfm = "22.0";
    std::string tim = "23.1";
    std::string pam = "1013";
    std::string cloggedfilter = "0";
};

// The INSERT of `rows` into `table` (e.g. `collector_test`.`measurement`).
std::string insert_sql(const std::string& table, const std::vector<KnownRow>& rows);

// Today in the local time zone, as days since 1970-01-01.
long long today();

// The central server's list of stations on the private server, holding `names` (added to what
// it holds already).
void list_stations(const std::vector<std::string>& names);

// Runs `argv` with standard input from `input_file`; output and status as run_process gives.
ProcessResult run_with_input(const std::vector<std::string>& argv, const std::string& input_file);

// Whether `text` holds `line` as a whole line.
bool has_line(const std::string& text, const std::string& line);

// What promtool finds wrong with the metrics `text`, written to `file` for it; empty when it
// takes them.
std::string promtool_problems(const std::string& text, const std::string& file);

// The body of http://127.0.0.1:PORT/PATH, empty when it cannot be fetched.
std::string http_get(int port, const std::string& path);

// A TCP port on 127.0.0.1 that nothing listens on now.
int free_port();
