// The fleet's side on the private server made a central one: stations listed in
// collector_fleet.station with their copies station_NAME.measurement, one of them with a
// link that does not run. The metrics (fleet_health, checked by promtool) and collector-report
// without --station, whose pages a headless browser then opens.
#include "fleet_central.hpp"
#include "fleet_view.hpp"
#include "mariadb_server.hpp"
#include "process.hpp"
#include "record_values.hpp"
#include "report_pages.hpp"
#include "report_test_support.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

const std::string kReport = COLLECTOR_REPORT_PATH;

// north: 30 days without the days 10 to 12 before today; south: its link stopped, 3 days;
// east: its newest record's filter clogged, with an old stop (no new record for long); west:
// listed, no rows.
class Fleet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        db_exec("CREATE DATABASE IF NOT EXISTS collector_fleet");
        db_exec("CREATE TABLE IF NOT EXISTS collector_fleet.station (name VARCHAR(32) NOT NULL "
                "PRIMARY KEY)");
        db_exec("INSERT IGNORE INTO collector_fleet.station VALUES ('north'), ('south'), "
                "('east'), ('west')");
        const std::string schema = read_file(COLLECTOR_SCHEMA_FILE);
        for (const char* s : {"north", "south", "east", "west"}) {
            const std::string db = std::string("station_") + s;
            db_exec("CREATE DATABASE IF NOT EXISTS " + db);
            db_exec("DROP TABLE IF EXISTS " + db + ".measurement");
            std::string create = schema.substr(schema.find("CREATE TABLE"));
            create = create.substr(0, create.find(';'));
            create.replace(create.find("`measurement`"), 13, db + ".measurement");
            db_exec(create);
        }
        std::vector<KnownRow> north;
        for (int back = 29; back >= 0; --back) {
            if (back < 10 || back > 12) {
                KnownRow r{today() - back};
                r.stoptime = "00:00:00";
                r.filter = "N" + std::to_string(back);
                north.push_back(r);
            }
        }
        north.back().flowrate = "2.41";
        db_exec(insert_sql("station_north.measurement", north));
        std::vector<KnownRow> south;
        for (int back = 2; back >= 0; --back) {
            KnownRow r{today() - back};
            r.stoptime = "00:00:00";
            r.pam = "987";
            south.push_back(r);
        }
        db_exec(insert_sql("station_south.measurement", south));
        KnownRow east{today() - 5};
        east.cloggedfilter = "1";
        east.filter = "E7";
        db_exec(insert_sql("station_east.measurement", {KnownRow{today() - 6}, east}));
        // A link that does not run: made, never started.
        db_exec("CHANGE MASTER 'south' TO MASTER_HOST='127.0.0.1', MASTER_PORT=9, "
                "MASTER_USER='nobody'");
    }
    static void TearDownTestSuite() { db_exec("RESET SLAVE 'south' ALL"); }

    std::vector<std::string> client() const {
        write_file(dir.file("central.cnf"),
                   "[client]\nuser=root\nsocket=" + test_db().socket + "\n");
        return {"--defaults-file=" + dir.file("central.cnf")};
    }
    TempDir dir;
};

TEST_F(Fleet, MetricsOfEveryStationWithItsLink) {
    std::string why;
    const MysqlHandle central = central_connect(client(), &why);
    ASSERT_TRUE(central) << why;
    HealthFacts facts;
    ASSERT_EQ(fleet_health(central.get(), facts, why), 0) << why;
    facts.made = 1;
    const std::string m = metrics_text(facts);
    for (const std::string& line : std::vector<std::string>{
             "collector_stations 4",
             "collector_link_up{station=\"south\"} 0",
             "collector_link_up{station=\"north\"} 0",
             "collector_records{station=\"north\"} 27",
             "collector_records{station=\"west\"} 0",
             "collector_newest_record_flowrate{station=\"north\"} 2.41",
             "collector_newest_record_pam{station=\"south\"} 987",
             "collector_newest_record_cloggedfilter{station=\"east\"} 1",
             "collector_newest_record_info{station=\"east\",filter=\"E7\"} 1",
             "collector_newest_record_stop_timestamp_seconds{station=\"north\"} " +
                 std::to_string(today() * 86400),
         }) {
        EXPECT_TRUE(has_line(m, line)) << line << "\nin:\n" << m;
    }
    EXPECT_EQ(promtool_problems(m, dir.file("fleet.prom")), "");
}

TEST_F(Fleet, PagesOfEveryStationInABrowser) {
    std::vector<std::string> argv = {kReport, "--output=" + dir.file("site")};
    for (const std::string& c : client()) {
        argv.push_back(c);
    }
    const ProcessResult r = run_process(argv);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string index = read_file(dir.file("site/index.html"));
    EXPECT_NE(index.find("link down"), std::string::npos) << index;
    // Without a clogged-filter threshold the instrument's value is shown, never judged.
    EXPECT_EQ(index.find("filter clogged"), std::string::npos) << index;
    EXPECT_NE(index.find("no records"), std::string::npos) << index;

    const std::string points = std::to_string(27 + 1);
    const std::string expect = dir.file("expect.json");
    write_file(expect, "{\"stations\": {\"north\": [\"N0\", \"" + day_text(today()) +
                           " 00:00:00\", \"2.41\", \"27\", \"no link\"],"
                           " \"south\": [\"link down\", \"987\", \"3\"],"
                           " \"east\": [\"E7\", \"no new record\"],"
                           " \"west\": [\"no records\"]},\n \"plots\": {\"north\": {"
                           "\"north-flowrate.svg\": " +
                           points + ", \"north-volume.svg\": " + points +
                           ", \"north-temperatures.svg\": " + std::to_string(3 * (27 + 1)) +
                           ", \"north-pressure.svg\": " + points +
                           ", \"north-operating.svg\": " + points + "}, \"west\": {}}}\n");
    ProcessOptions how;
    how.timeout_seconds = 180;
    const ProcessResult b = run_process({"/usr/bin/python3", BROWSER_CHECK_PATH, dir.file("site"),
                                         expect, std::string(SCREENSHOT_DIR) + "/fleet"},
                                        how);
    EXPECT_EQ(b.exit_status, 0) << b.out << b.err;
}

// Problems first, then by name; a station without problems says so.
TEST(FleetPage, ProblemsFirst) {
    ReportOptions o;
    o.fleet = true;
    o.now = 1772668800; // 2026-03-05 00:00 UTC
    MeasurementRecord fresh;
    fresh.stopdate = "2026-03-04";
    fresh.stoptime = "23:00:00";
    fresh.samplingtime = "23:59:00";
    fresh.cloggedfilter = "0";
    fresh.flowrate = "2.30";
    StationView a;
    a.health = {"alpha", LinkHealth{true, 3}, true, 5, fresh};
    StationView z;
    z.health = {"zulu", LinkHealth{true, 4000}, true, 5, fresh};
    const std::string page = fleet_page({a, z}, o);
    const std::size_t zulu = page.find("data-station=\"zulu\"");
    const std::size_t alpha = page.find("data-station=\"alpha\"");
    ASSERT_NE(zulu, std::string::npos);
    EXPECT_LT(zulu, alpha);
    EXPECT_TRUE(station_problems(a, o).empty());
    EXPECT_EQ(station_problems(z, o), std::vector<std::string>{"behind 66 min"});
    EXPECT_NE(station_page(a, o, {}).find("no problems"), std::string::npos);
}

// A station's state from systemd: a collection that is running is shown as running, not as
// none recorded, and is no problem; a failed one is one, and the row says so once.
TEST(FleetPage, StationStateFromTheLastCollection) {
    ReportOptions o;
    o.now = 1772668800;
    StationView s;
    s.health = {"north", std::nullopt, true, 0, std::nullopt};
    struct Case {
        CollectionHealth c;
        const char* state;
        bool failed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {CollectionHealth{}, "<td class=\"state\">no collection recorded", false},
             {CollectionHealth{false, false, 0, 0, true}, "<td class=\"state\">collecting now",
              false},
             {CollectionHealth{true, true, 0, 0, false}, "<td class=\"state\">collected", false},
             {CollectionHealth{true, false, 1, 0, false},
              "<td class=\"state\">last collection failed", true},
         }) {
        s.last_collection = c.c;
        const std::string page = fleet_page({s}, o);
        EXPECT_NE(page.find(c.state), std::string::npos) << page;
        const std::vector<std::string> p = station_problems(s, o);
        EXPECT_EQ(std::find(p.begin(), p.end(), "last collection failed") != p.end(), c.failed)
            << c.state;
    }
}

} // namespace
