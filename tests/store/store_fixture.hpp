// Shared by the store and export tests: settings from a port.cfg in a private folder, records,
// the event log's lines, and putting the table back after a test changed it.
#pragma once

#include "event_log.hpp"
#include "instrument_report.hpp"
#include "mariadb_server.hpp"
#include "measurement_record.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// A record whose every field tells which record and which field it is.
inline MeasurementRecord make_record(const std::string& stopdate,
                                     const std::string& stoptime = "12:00",
                                     const std::string& tag = "r") {
    MeasurementRecord r;
    r.filter = tag + "-filter";
    r.flowrate = tag + "-flow";
    r.samplingtime = tag + "-samp";
    r.stoptime = stoptime;
    r.stopdate = stopdate;
    r.standard = tag + "-std";
    r.operating = tag + "-op";
    r.tam = tag + "-tam";
    r.tfm = tag + "-tfm";
    r.tim = tag + "-tim";
    r.pam = tag + "-pam";
    r.cloggedfilter = tag + "-clog";
    return r;
}

// The row that the record gives, after its MeasurementId.
inline std::vector<std::string> record_columns(const MeasurementRecord& r) {
    std::vector<std::string> values;
    for (const auto& column : kRecordColumns) {
        values.emplace_back((r.*column.member).view());
    }
    return values;
}

// `text` as a single-quoted SQL literal for the administrator's statements.
inline std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

// Drops `measurement` and creates it again from db/schema.sql.
inline void recreate_measurement_table() {
    db_exec("DROP TABLE IF EXISTS `measurement`");
    db_exec(collector_schema());
}

// Base of the store and export tests: an empty table, a private folder with a port.cfg that
// names the test database and an event log in the folder.
class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_clear();
        configure("");
    }
    void TearDown() override {
        if (table_changed_) {
            recreate_measurement_table();
        }
    }

    // Reads a port.cfg of the database lines, the log lines and `extra` (later lines win).
    void configure(const std::string& extra) {
        const std::string cfg =
            "LOGPATH = " + dir_.path() + "\nLOGFILENAME = events.log\n" + db_cfg_lines() + extra;
        write_file(dir_.file("port.cfg"), cfg);
        reset_settings();
        ASSERT_EQ(ReadParms(dir_.file("port.cfg").c_str()), 0);
    }

    // The event log's lines without their time stamps; each must have the log line's shape.
    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir_.file("events.log")));
        static const std::regex shape(R"(\|\d\d:\d\d:\d\d \d{4}/\d\d/\d\d\|> (.*))");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, shape)) {
                lines.push_back(m[1]);
            } else {
                ADD_FAILURE() << "not a log line: " << line;
            }
        }
        return lines;
    }

    // The test changes the table's shape; it is created afresh after the test.
    void changes_table() { table_changed_ = true; }

    std::vector<std::vector<std::string>> rows() {
        return db_rows("SELECT * FROM `measurement` ORDER BY `MeasurementId`");
    }

    TempDir dir_;

  private:
    bool table_changed_ = false;
};
