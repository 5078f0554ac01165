// A collection station made for one test of collector-check and collector-try.
//
// Each station is a working folder with port.cfg and the export, hand-off and log folders
// (owned by the service account), a database of the test's private server holding a table
// `measurement` made for the case, and the throwaway service account that the program under
// test takes on: a system user created for the test program, in the group dialout. Tests
// that use the device name /dev/ttyM0 hold the serial_devices lock (CTest) and are skipped
// when not root or when a real device holds the name.
#pragma once

#include "process.hpp"
#include "temp_dir.hpp"

#include <string>
#include <vector>

// The service account of the tests (created by the test program's environment).
const std::string& station_account();

// The table the collector needs (db/schema.sql): every column takes every byte, a unique stop
// date.
std::string good_table();

// Makes database `name` on the private server with `table_sql` (a CREATE TABLE measurement
// ...) and lets the test user read and insert there.
void make_station_db(const std::string& name, const std::string& table_sql);

struct Station {
    TempDir dir;
    std::string base; // LOCAL_BASE

    // Folders out/, send/, log/ owned by the account; a port.cfg with the test user.
    explicit Station(std::string database);

    // Writes port.cfg: the settings of a well-made station, then `extra` lines (later lines
    // win).
    void write_config(const std::string& extra = "") const;
    std::string config() const { return dir.file("port.cfg"); }
    std::string log() const { return read_file(dir.file("log/run.log")); }
    // Names in out/ and send/, for "nothing written" checks.
    std::vector<std::string> written() const;

    // Runs `program` (collector-check, collector-try, run) in the station's folder, as root,
    // with `args`.
    ProcessResult start(const std::string& program, std::vector<std::string> args = {}) const;
};

// The rows of `base`.measurement in column order 1 to 12, by MeasurementId, as stored bytes.
std::vector<std::vector<std::string>> station_rows(const std::string& base);

std::string collector_check_binary();
std::string collector_try_binary();
