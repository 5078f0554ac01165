// The fleet's side on the private server made a central one: stations listed in
// collector_fleet.station with their copies station_NAME.measurement, one of them with a
// link that does not run. The metrics (fleet_health, checked by promtool) and collector-report
// without --station, whose pages a headless browser then opens.
#include "fleet_central.hpp"
#include "fleet_view.hpp"
#include "mariadb_server.hpp"
#include "page_html.hpp"
#include "page_set.hpp"
#include "process.hpp"
#include "record_values.hpp"
#include "report_test_support.hpp"
#include "site_thresholds.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const std::string kReport = COLLECTOR_REPORT_PATH;

// north: 30 days without the days 10 to 12 before today; south: its link stopped, 3 days;
// east: its newest record's clogged-filter value 1 (no mark without the site's threshold), with
// an old stop (no new record for long); west: listed, no rows.
class Fleet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        list_stations({"north", "south", "east", "west"});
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
    ProcessResult report(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv = {kReport, "--output=" + dir.file("site")};
        for (const std::string& c : client()) {
            argv.push_back(c);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv);
    }
    TempDir dir;
};

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(Fleet, MetricsOfEveryStationWithItsLink) {
    std::string why;
    MysqlPtr central;
    ASSERT_EQ(client_connect(client(), central, why), 0) << why;
    HealthFacts facts;
    std::string uncounted;
    ASSERT_EQ(fleet_health(central.get(), facts, uncounted, why), 0) << why;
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
    write_file(expect,
               "{\"stations\": {\"north\": [\"N0\", \"" + day_text(today()) +
                   " 00:00:00\", \"2.41\", \"27\", \"no link\"],"
                   " \"south\": [\"link down\", \"987\", \"3\"],"
                   " \"east\": [\"E7\", \"no new record\"],"
                   " \"west\": [\"no records\"]},\n \"plots\": {\"north\": {"
                   "\"north-flowrate.svg\": " +
                   points + ", \"north-volume.svg\": " + points +
                   ", \"north-temperatures.svg\": " + std::to_string(3 * (27 + 1)) +
                   ", \"north-pressure.svg\": " + points + ", \"north-operating.svg\": " + points +
                   "}, \"west\": {}},\n \"order\": [\"east\", \"west\", \"north\", \"south\"],"
                   " \"counts\": {\"link down\": 1, \"no link\": 3, \"no new record\": 1,"
                   " \"no records\": 1}}\n");
    ProcessOptions how;
    how.timeout_seconds = 180;
    const ProcessResult b = run_process({"/usr/bin/python3", BROWSER_CHECK_PATH, dir.file("site"),
                                         expect, std::string(SCREENSHOT_DIR) + "/fleet"},
                                        how);
    EXPECT_EQ(b.exit_status, 0) << b.out << b.err;
}

// One station's plots that gnuplot does not draw, and a listed station whose copy cannot be
// read: each gets a page that says so, every other station's pages are renewed, exit 1.
TEST_F(Fleet, AFailingStationLeavesTheOthersRenewed) {
    ASSERT_EQ(report().exit_status, 0);
    const ino_t north_before = inode_of(dir.file("site/north-flowrate.svg"));
    db_exec("INSERT INTO collector_fleet.station VALUES ('lost')");
    write_file(dir.file("gnuplot"),
               "#!/bin/sh\ncase $1 in */south.gp) exit 3 ;; esac\nexec /usr/bin/gnuplot \"$@\"\n");
    ASSERT_EQ(::chmod(dir.file("gnuplot").c_str(), 0755), 0);
    db_exec(insert_sql("station_north.measurement", {KnownRow{today() - 11}}));
    const ProcessResult r = report({"--gnuplot=" + dir.file("gnuplot")});
    db_exec("DELETE FROM collector_fleet.station WHERE name = 'lost'");
    db_exec("DELETE FROM station_north.measurement WHERE stopdate = '" + day_text(today() - 11) +
            "'");
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("station south"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("station lost"), std::string::npos) << r.err;

    const std::string index = read_file(dir.file("site/index.html"));
    const std::string south = read_file(dir.file("site/station-south.html"));
    const std::string lost = read_file(dir.file("site/station-lost.html"));
    EXPECT_NE(south.find("Not every plot could be drawn"), std::string::npos) << south;
    EXPECT_NE(south.find("plots not drawn"), std::string::npos);
    EXPECT_FALSE(file_exists(dir.file("site/south-flowrate.svg")));
    EXPECT_NE(lost.find("The rows cannot be read"), std::string::npos) << lost;
    EXPECT_NE(lost.find("table unreadable"), std::string::npos);
    // The others: their new record drawn, their pages made now.
    EXPECT_NE(inode_of(dir.file("site/north-flowrate.svg")), north_before);
    EXPECT_NE(index.find("<span class=\"bad\">plots not drawn</span>: 1"), std::string::npos)
        << index;
    EXPECT_NE(index.find("<span class=\"bad\">table unreadable</span>: 1"), std::string::npos);
    EXPECT_LT(index.find("data-station=\"lost\""), index.find("data-station=\"south\""));
    EXPECT_TRUE(file_exists(dir.file("site/station-east.html")));
    EXPECT_TRUE(file_exists(dir.file("site/station-west.html")));
}

// A renewal after one station's new record draws that station's plots only.
TEST_F(Fleet, ARenewalDrawsOnlyTheStationThatChanged) {
    ASSERT_EQ(report().exit_status, 0);
    const std::vector<std::string> plots = {"north-flowrate.svg", "north-temperatures.svg",
                                            "south-flowrate.svg", "south-pressure.svg",
                                            "east-flowrate.svg"};
    std::vector<ino_t> before;
    for (const std::string& p : plots) {
        before.push_back(inode_of(dir.file("site/" + p)));
        ASSERT_NE(before.back(), 0U) << p;
    }
    db_exec(insert_sql("station_south.measurement", {KnownRow{today() - 3}}));
    const ProcessResult r = report();
    db_exec("DELETE FROM station_south.measurement WHERE stopdate = '" + day_text(today() - 3) +
            "'");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    for (std::size_t i = 0; i < plots.size(); ++i) {
        const bool south = plots[i].starts_with("south-");
        EXPECT_EQ(inode_of(dir.file("site/" + plots[i])) != before[i], south) << plots[i];
    }
}

// A gnuplot that fails for every station is tried for three in a row; the other stations'
// pages say their plots were not tried, and every page is made.
TEST(FleetPage, ABrokenGnuplotIsTriedThreeTimes) {
    TempDir dir;
    write_file(dir.file("gnuplot"), "#!/bin/sh\necho run >>\"$(dirname \"$0\")/runs\"\nexit 1\n");
    ASSERT_EQ(::chmod(dir.file("gnuplot").c_str(), 0755), 0);
    ReportOptions o;
    o.fleet = true;
    o.now = 1772668800; // 2026-03-05 00:00 UTC
    o.gnuplot = dir.file("gnuplot");
    MeasurementRecord r;
    r.stopdate = "2026-03-04";
    r.stoptime = "12:00:00";
    r.samplingtime = "23:59:00";
    r.flowrate = "2.30";
    std::vector<StationView> stations(5);
    for (std::size_t i = 0; i < stations.size(); ++i) {
        stations[i].health = {"s" + std::to_string(i), LinkHealth{true, 1}, true, 1, r};
    }
    const StationLoader load = [&r](StationView& v, bool, std::string&) {
        add_to_series(v.period, r);
        return 0;
    };
    std::string why;
    ASSERT_EQ(write_report(dir.file("site"), stations, o, load, why), 0) << why;
    EXPECT_EQ(read_file(dir.file("runs")), "run\nrun\nrun\n");
    for (std::size_t i = 0; i < stations.size(); ++i) {
        EXPECT_TRUE(stations[i].plots_failed) << i;
        const std::string page =
            read_file(dir.file("site/station-s" + std::to_string(i) + ".html"));
        EXPECT_NE(page.find(i < 3 ? "did not make" : "not tried"), std::string::npos) << page;
    }
    EXPECT_NE(read_file(dir.file("site/index.html")).find("plots not drawn</span>: 5"),
              std::string::npos);
}

// A record of an hour before 2026-03-05 00:00 UTC, the `now` of the page tests below, with its
// values in range: a station with it has no problem.
MeasurementRecord fresh_record() {
    MeasurementRecord r;
    r.stopdate = "2026-03-04";
    r.stoptime = "23:00:00";
    r.samplingtime = "23:59:00";
    r.cloggedfilter = "0";
    r.flowrate = "2.30";
    return r;
}

// The worst problem first, whatever the names; a count per kind of problem, the worst first.
TEST(FleetPage, WorstFirstWithACountPerProblem) {
    // A site that takes a clogged-filter value of 1 for a clogged filter; the defaults again
    // afterwards.
    const TempDir dir;
    write_file(dir.file("thresholds.conf"), "cloggedfilter = 1\n");
    write_file(dir.file("none.conf"), "");
    std::string why;
    ASSERT_EQ(load_site_thresholds(dir.file("thresholds.conf"), why), 0) << why;
    struct Defaults {
        std::string file;
        ~Defaults() {
            std::string ignored;
            (void)load_site_thresholds(file, ignored);
        }
    } defaults{dir.file("none.conf")};
    ReportOptions o;
    o.fleet = true;
    o.now = 1772668800; // 2026-03-05 00:00 UTC
    const MeasurementRecord fresh = fresh_record();
    MeasurementRecord clogged = fresh;
    clogged.cloggedfilter = "1";
    MeasurementRecord silent = fresh;
    silent.stopdate = "2026-02-01";
    auto station = [](const char* name, const MeasurementRecord& r, bool readable = true) {
        StationView v;
        v.health = {name, LinkHealth{true, 3}, readable, 5, r};
        return v;
    };
    const std::vector<StationView> stations = {
        station("alpha", clogged),      station("bravo", fresh),  station("charlie", silent),
        station("delta", fresh, false), station("echo", clogged), station("foxtrot", silent),
    };
    const std::string page = fleet_page(stations, o);
    std::vector<std::size_t> at;
    for (const char* n : {"delta", "charlie", "foxtrot", "alpha", "echo", "bravo"}) {
        at.push_back(page.find("data-station=\"" + std::string(n) + "\""));
        ASSERT_NE(at.back(), std::string::npos) << n;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << page;
    const std::size_t counts = page.find("<p class=\"counts\"");
    ASSERT_NE(counts, std::string::npos);
    const std::size_t unreadable = page.find("table unreadable</span>: 1", counts);
    const std::size_t no_new = page.find("no new record</span>: 2", counts);
    const std::size_t filter = page.find("filter clogged</span>: 2", counts);
    EXPECT_LT(unreadable, no_new) << page;
    EXPECT_LT(no_new, filter);
    EXPECT_LT(filter, page.find("<table"));
}

// A record dated ahead of the clock, an unreadable sampling time and values that are no
// number: each is named, none looks like "ok".
TEST(FleetPage, ProblemsThatHidNoMore) {
    ReportOptions o;
    o.now = 1772668800; // 2026-03-05 00:00 UTC
    MeasurementRecord r;
    r.stoptime = "12:00:00";
    r.samplingtime = "23:59:00";
    r.flowrate = "2.30";
    r.cloggedfilter = "0";
    StationView s;
    s.health = {"north", std::nullopt, true, 1, r};
    struct Case {
        const char* stopdate;
        const char* samplingtime;
        const char* cloggedfilter;
        const char* problem; // a problem the page names, or empty for none
        const char* cell;    // in the fleet page's row
    };
    for (const Case& c : std::initializer_list<Case>{
             {"2026-03-04", "23:59:00", "0", "", "<td>0</td>"},
             // 31.12.99 as the instrument's clock gives it: read as 2099.
             {"2099-12-31", "23:59:00", "0", "ahead of the clock", " ahead</td>"},
             // Less than a sampling time ahead: a clock a little off, no problem.
             {"2026-03-05", "23:59:00", "0", "", "<td>0</td>"},
             {"2026-03-06", "0:15:00", "0", "ahead of the clock", "36 h 0 min ahead"},
             // No sampling time to go by: a day is taken, and two days of silence are seen.
             {"2026-03-02", "23h59", "0", "no new record for 2 d 12 h", "<td>0</td>"},
             {"2026-03-04", "", "x", "", "<td class=\"unknown\">x unknown</td>"},
             {"2026-03-04", "23:59:00", "", "", "<td class=\"unknown\">unknown</td>"},
             {"04.03.26", "23:59:00", "0", "stop unreadable",
              "<td class=\"num unknown\">unknown</td>"},
         }) {
        s.health.newest->stopdate = c.stopdate;
        s.health.newest->samplingtime = c.samplingtime;
        s.health.newest->cloggedfilter = c.cloggedfilter;
        const std::vector<std::string> problems = station_problems(s, o);
        if (*c.problem == '\0') {
            EXPECT_TRUE(problems.empty()) << c.stopdate << " " << problems.front();
        } else {
            ASSERT_FALSE(problems.empty()) << c.stopdate;
            EXPECT_NE(problems.front().find(c.problem), std::string::npos)
                << c.stopdate << ": " << problems.front();
        }
        const std::string page = fleet_page({s}, o);
        EXPECT_NE(page.find(c.cell), std::string::npos) << c.stopdate << "\n" << page;
    }
    // A value that is no number is marked so in its cell, not shown like a number.
    s.health.newest->stopdate = "2026-03-04";
    s.health.newest->flowrate = "--";
    EXPECT_NE(fleet_page({s}, o).find("<td class=\"num unknown\">--</td>"), std::string::npos);
}

// Stop times are shown with their zone, winter and summer time told apart.
TEST(FleetPage, StopTimesWithTheirZone) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    ReportOptions o;
    o.now = 1784000000; // 2026-07-14
    MeasurementRecord r;
    r.stoptime = "08:15:00";
    r.samplingtime = "23:59:00";
    StationView s;
    s.health = {"north", std::nullopt, true, 1, r};
    s.health.newest->stopdate = "2026-07-13";
    const std::string summer = fleet_page({s}, o);
    s.health.newest->stopdate = "2026-01-13";
    s.newest = {*s.health.newest};
    const std::string winter = fleet_page({s}, o);
    const std::string page = station_page(s, o, {});
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_NE(summer.find("2026-07-13 08:15:00 CEST"), std::string::npos) << summer;
    EXPECT_NE(winter.find("2026-01-13 08:15:00 CET"), std::string::npos) << winter;
    EXPECT_NE(page.find("<td>08:15:00 CET</td>"), std::string::npos) << page;
}

// A station six hours behind the machine that makes the pages: its stop times are read in its
// own clock zone, so a record on time is no problem, in winter and in summer time alike; read
// in the machine's zone (no zone known) the same record looks six hours old.
TEST(FleetPage, StopTimesReadInTheStationsOwnZone) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ReportOptions o;
    MeasurementRecord r;
    r.samplingtime = "1:00:00";
    r.stoptime = "23:00:00";
    StationView s;
    s.health = {"prairie", std::nullopt, true, 1, r};
    struct Case {
        const char* zone;
        const char* stopdate;
        long long now; // an hour after 23:00 of stopdate in the zone
        const char* shown;
    };
    for (const Case& c : std::initializer_list<Case>{
             // 2026-01-15 23:00 CST is 2026-01-16 05:00 UTC.
             {"America/Chicago", "2026-01-15", 1768539600 + 3600, "2026-01-15 23:00:00 CST"},
             // 2026-07-15 23:00 CDT is 2026-07-16 04:00 UTC: the daylight-saving hour counts.
             {"America/Chicago", "2026-07-15", 1784174400 + 3600, "2026-07-15 23:00:00 CDT"},
         }) {
        SCOPED_TRACE(c.stopdate);
        o.now = c.now;
        s.health.newest->stopdate = c.stopdate;
        s.health.zone = c.zone;
        EXPECT_EQ(station_problems(s, o), std::vector<std::string>{});
        EXPECT_NE(fleet_page({s}, o).find(c.shown), std::string::npos) << fleet_page({s}, o);
        s.health.zone.clear();
        const std::vector<std::string> local = station_problems(s, o);
        ASSERT_FALSE(local.empty());
        EXPECT_NE(local.front().find("no new record"), std::string::npos) << local.front();
    }
}

// Problems first, then by name; a station without problems says so.
TEST(FleetPage, ProblemsFirst) {
    ReportOptions o;
    o.fleet = true;
    o.now = 1772668800; // 2026-03-05 00:00 UTC
    const MeasurementRecord fresh = fresh_record();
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
    // With no link and no record this station may have other problems, so the loop below looks for
    // one particular text and does not expect an empty list.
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
        // The same view is used for each case with just this field replaced, so differences in the
        // page come from the collection state.
        s.last_collection = c.c;
        const std::string page = fleet_page({s}, o);
        EXPECT_NE(page.find(c.state), std::string::npos) << page;
        const std::vector<std::string> p = station_problems(s, o);
        // Comparing against c.failed checks both directions: the problem must be there for the
        // failed case and absent for the others, including the running collection, whose second
        // flag is also false.
        EXPECT_EQ(std::find(p.begin(), p.end(), "last collection failed") != p.end(), c.failed)
            << c.state;
    }
}

} // namespace
