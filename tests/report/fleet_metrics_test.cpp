// collector-fleet metrics on the private server made a central one: a central server that
// cannot be reached leaves a file that says so, never the last healthy one; each station's
// stop times are read in its own clock zone (the station's, replicated into station_NAME, or
// the operator's), six hours off the central server's.
#include "fleet_central.hpp"
#include "fleet_view.hpp"
#include "fleet_zone.hpp"
#include "mariadb_server.hpp"
#include "process.hpp"
#include "record_values.hpp"
#include "report_test_support.hpp"
#include "temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class FleetMetrics : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The central server's own zone.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        list_stations({"far", "near"});
        for (const char* s : {"far", "near"}) {
            const std::string db = std::string("station_") + s;
            db_exec("DROP DATABASE IF EXISTS " + db);
            db_exec("CREATE DATABASE " + db);
            db_exec("CREATE TABLE " + db + ".measurement LIKE collector_test.measurement");
            KnownRow r{today() - 1};
            r.stoptime = "12:00:00";
            r.samplingtime = "1:00:00";
            db_exec(insert_sql(db + ".measurement", {r}));
        }
        // far says its own zone, as collector-station zone keeps it on the station.
        db_exec("CREATE TABLE station_far.station_zone (id TINYINT UNSIGNED NOT NULL PRIMARY "
                "KEY, zone VARCHAR(64) NOT NULL)");
        db_exec("INSERT INTO station_far.station_zone VALUES (1, 'America/Regina')");
    }
    static void TearDownTestSuite() {
        db_exec("DROP DATABASE IF EXISTS station_far");
        db_exec("DROP DATABASE IF EXISTS station_near");
        db_exec("DROP DATABASE IF EXISTS collector_fleet");
    }
    std::vector<std::string> client(const std::string& socket,
                                    const std::string& user = "root") const {
        write_file(dir.file("central.cnf"), "[client]\nuser=" + user + "\nsocket=" + socket + "\n");
        return {"--defaults-file=" + dir.file("central.cnf")};
    }
    std::string metrics_of(const std::vector<std::string>& c, int expected) const {
        const std::string out = dir.file("collector-fleet.prom");
        std::vector<std::string> argv = {COLLECTOR_FLEET_PATH};
        argv.insert(argv.end(), c.begin(), c.end());
        argv.insert(argv.end(), {"metrics", "--output=" + out});
        const ProcessResult r = run_process(argv);
        EXPECT_EQ(r.exit_status, expected) << r.err;
        return read_file(out);
    }
    TempDir dir;
};

TEST_F(FleetMetrics, AnUnreachableCentralServerIsSaid) {
    std::string m = metrics_of(client(test_db().socket), 0);
    ASSERT_TRUE(has_line(m, "collector_metrics_read_up{source=\"central\"} 1")) << m;
    ASSERT_TRUE(has_line(m, "collector_link_up{station=\"far\"} 0")) << m;

    m = metrics_of(client(dir.file("no-server.sock")), 2);
    EXPECT_TRUE(has_line(m, "collector_metrics_read_up{source=\"central\"} 0")) << m;
    EXPECT_TRUE(has_line(m, "collector_stations 0")) << m;
    EXPECT_EQ(m.find("collector_link_up"), std::string::npos) << m;
    EXPECT_EQ(m.find("collector_table_up"), std::string::npos) << m;
    EXPECT_EQ(promtool_problems(m, dir.file("check.prom")), "");
}

TEST_F(FleetMetrics, StopTimesInEachStationsZone) {
    const long long wall = (today() - 1) * 86400 + 12LL * 3600;
    std::string m = metrics_of(client(test_db().socket), 0);
    for (const std::string& line : std::vector<std::string>{
             // Regina is six hours behind UTC: its noon is 18:00 here.
             "collector_newest_record_stop_timestamp_seconds{station=\"far\"} " +
                 std::to_string(wall + 6LL * 3600),
             "collector_newest_record_due_timestamp_seconds{station=\"far\"} " +
                 std::to_string(wall + 7LL * 3600),
             "collector_station_zone_info{station=\"far\",zone=\"America/Regina\"} 1",
             "collector_newest_record_stop_timestamp_seconds{station=\"near\"} " +
                 std::to_string(wall),
             "collector_station_zone_info{station=\"near\",zone=\"local\"} 1",
         }) {
        EXPECT_TRUE(has_line(m, line)) << line << "\nin:\n" << m;
    }

    // The operator's zone wins over the station's, and goes again with --clear.
    std::string why;
    MysqlPtr central;
    ASSERT_EQ(client_connect(client(test_db().socket), central, why), 0) << why;
    ASSERT_EQ(set_operator_zone(central.get(), "far", "Europe/Berlin", why), 0) << why;
    EXPECT_NE(set_operator_zone(central.get(), "far", "Nowhere/At_All", why), 0);
    EXPECT_NE(set_operator_zone(central.get(), "Far; DROP", "UTC", why), 0);
    EXPECT_EQ(station_zone(central.get(), "far").zone, "Europe/Berlin");
    EXPECT_EQ(station_zone(central.get(), "far").source, "operator");
    m = metrics_of(client(test_db().socket), 0);
    const MeasurementRecord r = [&] {
        MeasurementRecord x;
        x.stopdate = day_text(today() - 1);
        x.stoptime = "12:00:00";
        return x;
    }();
    EXPECT_TRUE(has_line(m, "collector_newest_record_stop_timestamp_seconds{station=\"far\"} " +
                                std::to_string(*stop_timestamp(r, "Europe/Berlin"))))
        << m;
    ASSERT_EQ(set_operator_zone(central.get(), "far", "", why), 0) << why;
    EXPECT_EQ(station_zone(central.get(), "far").source, "station");
    EXPECT_EQ(station_zone(central.get(), "near").zone, "");
}

// Code that a hostile station's statements could plant: counted per station in its copy, and
// once for the central server beyond the copies; the server's own routines are not counted.
TEST_F(FleetMetrics, PlantedCodeIsCountedWhereItIs) {
    std::string m = metrics_of(client(test_db().socket), 0);
    for (const char* line : {"collector_station_planted_objects{station=\"far\"} 0",
                             "collector_station_planted_objects{station=\"near\"} 0",
                             "collector_central_planted_objects 0"}) {
        EXPECT_TRUE(has_line(m, line)) << line << "\nin:\n" << m;
    }
    db_exec("CREATE TRIGGER station_far.grab BEFORE INSERT ON station_far.measurement FOR EACH "
            "ROW SET NEW.filter = 'x'");
    db_exec("CREATE VIEW station_far.peek AS SELECT 1 AS one");
    db_exec("CREATE FUNCTION station_far.steal() RETURNS INT DETERMINISTIC RETURN 1");
    db_exec("CREATE PROCEDURE collector_fleet.p() SELECT 1");
    m = metrics_of(client(test_db().socket), 0);
    db_exec("DROP PROCEDURE collector_fleet.p");
    db_exec("DROP FUNCTION station_far.steal");
    db_exec("DROP VIEW station_far.peek");
    db_exec("DROP TRIGGER station_far.grab");
    for (const char* line : {"collector_station_planted_objects{station=\"far\"} 3",
                             "collector_station_planted_objects{station=\"near\"} 0",
                             "collector_central_planted_objects 1"}) {
        EXPECT_TRUE(has_line(m, line)) << line << "\nin:\n" << m;
    }
    EXPECT_EQ(promtool_problems(m, dir.file("check.prom")), "");

    // An account that may read the copies but is shown no trigger or event it may not make:
    // its count would be too low, so there is none, and the metrics are well otherwise.
    db_exec("CREATE USER IF NOT EXISTS 'reader'@'localhost'");
    db_exec("GRANT SELECT ON collector_fleet.* TO 'reader'@'localhost'");
    db_exec("GRANT SELECT ON `station\\_%`.* TO 'reader'@'localhost'");
    db_exec("GRANT SLAVE MONITOR ON *.* TO 'reader'@'localhost'");
    m = metrics_of(client(test_db().socket, "reader"), 0);
    db_exec("DROP USER 'reader'@'localhost'");
    EXPECT_TRUE(has_line(m, "collector_records{station=\"far\"} 1")) << m;
    EXPECT_TRUE(has_line(m, "collector_metrics_read_up{source=\"central\"} 1")) << m;
    EXPECT_EQ(m.find("planted_objects"), std::string::npos) << m;

    // Without the central server nothing of its code is known, not even a 0.
    m = metrics_of(client(dir.file("no-server.sock")), 2);
    EXPECT_EQ(m.find("planted_objects"), std::string::npos) << m;
}

} // namespace
