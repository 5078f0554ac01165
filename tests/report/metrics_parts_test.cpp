// The parts of the metrics that need no server: what a record's texts mean, the metrics file as
// the textfile collector reads it, the last collection from systemd's properties, stop times in
// a station's zone, the newest failure from the event log.
#include "health_metrics.hpp"
#include "process.hpp"
#include "record_values.hpp"
#include "report_test_support.hpp"
#include "station_facts.hpp"
#include "systemctl.hpp"
#include "systemd_state.hpp"
#include "temp_dir.hpp"
#include "whole_file.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(RecordValues, TextsAndWhatTheyMean) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        const char* date;
        const char* time;
        const char* sampling;
        long long stamp;   // -1: none
        long long seconds; // -1: none
    };
    for (const Case& c : std::initializer_list<Case>{
             {"2012-03-04", "12:34:00", "23:59:00", 1330864440, 86340},
             {"2012-03-04", "8:15:00", "1:05:00", 1330848900, 3900},
             {"2012-03-04", "12:34:56:00", "24:00:00", 1330864496, 86400},
             {"2099-12-31", "23:59:00", "2:", 4102444740, -1},
             {"2020-03-04", "12:34:00", ":00", 1583325240, -1},
             {"12-03-04", "12:34:00", "min", -1, -1},
             {"2012-13-04", "12:34:00", "", -1, -1},
             {"2012-03-04", ":00", "23:5x:00", -1, -1},
         }) {
        MeasurementRecord r;
        r.stopdate = c.date;
        r.stoptime = c.time;
        r.samplingtime = c.sampling;
        const auto stamp = stop_timestamp(r);
        EXPECT_EQ(stamp.value_or(-1), c.stamp) << c.date << " " << c.time;
        EXPECT_EQ(sampling_seconds(r).value_or(-1), c.seconds) << c.sampling;
    }
    EXPECT_EQ(record_number(" 2.30 ").value_or(-1), 2.3);
    EXPECT_FALSE(record_number("2.30m3/h"));
    EXPECT_FALSE(record_number(" "));
    EXPECT_FALSE(record_number("nan"));
    EXPECT_EQ(day_text(local_day(1330864440)), "2012-03-04");
    EXPECT_EQ(day_text(0), "1970-01-01");
}

// Stored bytes (latin1) as the metrics' labels and the pages show them: UTF-8, every C0 and C1
// control and DEL as \xHH, nothing else changed.
TEST(RecordValues, StoredBytesShownAsUtf8WithControlsEscaped) {
    struct Case {
        std::string stored;
        std::string shown;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"A-7 \\\"", "A-7 \\\""},
             {"\n\r\t", "\\x0a\\x0d\\x09"},
             {"\x1b[2J", "\\x1b[2J"},
             {"\x7f", "\\x7f"},
             {"\x80\x85\x9f", "\\x80\\x85\\x9f"},
             {"\xa0\xb0\xb3", "\xc2\xa0\xc2\xb0\xc2\xb3"},
             {"\xc0\xe4\xff", "\xc3\x80\xc3\xa4\xc3\xbf"},
             {std::string("a\0b", 3), "a\\x00b"},
         }) {
        EXPECT_EQ(shown_text(c.stored), c.shown) << c.shown;
    }
}

// The metrics file is written whole for the node exporter's textfile collector: with mode 0644
// whatever the writer's file-creation mask, over a link at its name rather than through it, and
// under a hidden name until then that the collector (it reads *.prom) passes over. A write
// that fails leaves the old file and nothing beside it.
TEST(MetricsFile, WrittenWholeForTheTextfileCollector) {
    TempDir dir;
    const std::string out = dir.file("collector.prom");
    std::string why;
    const mode_t mask = ::umask(077);
    const int put = put_metrics(out, "collector_stations 1\n", why);
    ::umask(mask);
    ASSERT_EQ(put, 0) << why;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(read_file(out), "collector_stations 1\n");

    // While a new content is pending, its name is the writer's hidden one.
    {
        PendingFile pending;
        ASSERT_EQ(pending.create(out, kMetricsFileMode, why), 0) << why;
        const std::vector<std::string> names = names_in(dir.path());
        ASSERT_EQ(names.size(), 2U);
        const std::string& hidden = names.front();
        EXPECT_TRUE(hidden.starts_with(".")) << hidden;
        EXPECT_FALSE(hidden.ends_with(".prom")) << hidden;
        EXPECT_TRUE(unfinished_name_of(hidden, "collector.prom")) << hidden;
    }

    // A link at the name is replaced; the file it names stays as it was.
    write_file(dir.file("elsewhere"), "kept\n");
    ASSERT_EQ(::unlink(out.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), out.c_str()), 0);
    ASSERT_EQ(put_metrics(out, "collector_stations 2\n", why), 0) << why;
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir.file("elsewhere")), "kept\n");

    // A name that cannot take a file: the write fails and leaves nothing behind.
    ASSERT_EQ(::mkdir(dir.file("taken.prom").c_str(), 0755), 0);
    EXPECT_NE(put_metrics(dir.file("taken.prom"), "collector_stations 3\n", why), 0);
    EXPECT_NE(why, "");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"collector.prom", "elsewhere", "taken.prom"}));
    EXPECT_EQ(read_file(out), "collector_stations 2\n");
}

// The last collection from systemd's properties: its end 5 s before now on the monotonic
// clock is 5 s before now.
TEST(LastCollection, FromSystemdsProperties) {
    struct Case {
        const char* shown;
        bool known, success;
        int status;
        long long ended;
        bool running;
    };
    const long long now = 1700000010;
    const long long mono = 90000000000; // 25 h since boot
    for (const Case& c : std::initializer_list<Case>{
             {"Result=success\nExecMainStatus=0\nExecMainStartTimestampMonotonic=89990000000\n"
              "ExecMainExitTimestampMonotonic=89995000000\nActiveState=inactive\n",
              true, true, 0, now - 5, false},
             {"Result=exit-code\nExecMainStatus=1\nExecMainStartTimestampMonotonic=1000000\n"
              "ExecMainExitTimestampMonotonic=3000000\nActiveState=failed\n",
              true, false, 1, now - 89997, false},
             // None since boot, and one running now: nothing is known of a finished one.
             {"Result=success\nExecMainStatus=0\nExecMainStartTimestampMonotonic=0\n"
              "ExecMainExitTimestampMonotonic=0\nActiveState=inactive\n",
              false, false, 0, 0, false},
             {"Result=success\nExecMainStatus=0\nExecMainStartTimestampMonotonic=89990000000\n"
              "ExecMainExitTimestampMonotonic=0\nActiveState=activating\n",
              false, false, 0, 0, true},
             // The first since boot, running.
             {"Result=success\nExecMainStatus=0\nExecMainStartTimestampMonotonic=0\n"
              "ExecMainExitTimestampMonotonic=0\nActiveState=activating\n",
              false, false, 0, 0, true},
             {"", false, false, 0, 0, false},
         }) {
        const CollectionHealth h = collection_from_shown(c.shown, now, mono);
        EXPECT_EQ(h.known, c.known) << c.shown;
        EXPECT_EQ(h.success, c.success) << c.shown;
        EXPECT_EQ(h.exit_status, c.status) << c.shown;
        EXPECT_EQ(h.ended, c.ended) << c.shown;
        EXPECT_EQ(h.running, c.running) << c.shown;
    }
    HealthFacts facts;
    facts.stations.push_back(StationHealth{"north", std::nullopt, true, 0, std::nullopt});
    facts.last_collection = CollectionHealth{true, false, 1, 1700000009};
    const std::string m = metrics_text(facts);
    EXPECT_TRUE(has_line(m, "collector_last_collection_success{station=\"north\"} 0")) << m;
    EXPECT_TRUE(has_line(m, "collector_last_collection_exit_status{station=\"north\"} 1")) << m;
    EXPECT_TRUE(has_line(m, "collector_last_collection_timestamp_seconds{station=\"north\"} "
                            "1700000009"))
        << m;
    TempDir dir;
    EXPECT_EQ(promtool_problems(m, dir.file("station.prom")), "");
}

// The instrument's clock read in the station's zone: six hours behind the reader, and across
// the change to daylight-saving time, where the same wall clock is another Unix time.
TEST(StationZone, StopTimesReadInTheStationsZone) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        const char* zone;
        const char* date;
        const char* time;
        long long stamp;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"", "2026-03-04", "12:00:00", 1772625600},
             {"UTC", "2026-03-04", "12:00:00", 1772625600},
             // Six hours behind UTC, all year.
             {"America/Regina", "2026-03-04", "12:00:00", 1772625600 + 6 * 3600},
             // Berlin: UTC+1 before the change on 2026-03-29 at 02:00, UTC+2 after it.
             {"Europe/Berlin", "2026-03-29", "01:30:00", 1774744200},
             {"Europe/Berlin", "2026-03-29", "03:30:00", 1774747800},
             {"Europe/Berlin", "2026-10-25", "12:00:00", 1792926000},
             // No such zone: read in the reader's own.
             {"Mars/Olympus", "2026-03-04", "12:00:00", 1772625600},
             {"../../etc/passwd", "2026-03-04", "12:00:00", 1772625600},
         }) {
        MeasurementRecord r;
        r.stopdate = c.date;
        r.stoptime = c.time;
        EXPECT_EQ(stop_timestamp(r, c.zone).value_or(-1), c.stamp) << c.zone << " " << c.date;
    }
    // The reader's own zone is put back.
    EXPECT_STREQ(std::getenv("TZ"), "UTC");
    EXPECT_FALSE(usable_zone("Europe/../Berlin"));
    EXPECT_FALSE(usable_zone("/usr/share/zoneinfo/UTC"));
    EXPECT_TRUE(usable_zone("Europe/Berlin"));
}

// The metrics' view of every state collector-check reads, among them the start that failed
// before run began.
TEST(LastCollection, AFailedStartIsAFailure) {
    const CollectionHealth h =
        collection_from_shown("Result=resources\nExecMainStatus=0\nExecMainStartTimestamp=\n"
                              "ExecMainExitTimestamp=\nExecMainStartTimestampMonotonic=0\n"
                              "ExecMainExitTimestampMonotonic=0\nActiveState=failed\n",
                              1700000000, 90000000000);
    EXPECT_TRUE(h.known);
    EXPECT_FALSE(h.success);
    HealthFacts facts;
    facts.stations.push_back(StationHealth{"north", std::nullopt, true, 0, std::nullopt});
    facts.last_collection = h;
    EXPECT_TRUE(
        has_line(metrics_text(facts), "collector_last_collection_success{station=\"north\"} 0"));
}

// Without systemd, the event log's newest line says when a collection last failed.
TEST(EventLog, TheNewestLineGivesTheLastFailure) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(logged_time("|06:15:02 2026/12/19|> Transmit > no data is aviable on the port: "
                          "Error: cable or comport")
                  .value_or(-1),
              1797660902);
    EXPECT_FALSE(logged_time("06:15:02 2026/12/19 no bars"));
    EXPECT_FALSE(logged_time("|06:1x:02 2026/12/19|> "));
    HealthFacts facts;
    facts.stations.push_back(StationHealth{"north", std::nullopt, true, 0, std::nullopt});
    facts.newest_logged_failure = 1797660902;
    EXPECT_TRUE(has_line(metrics_text(facts),
                         "collector_newest_logged_failure_timestamp_seconds{station=\"north\"} "
                         "1797660902"));
}

// Within a ZoneScope the zone is the local one, and the one before comes back after it.
TEST(StationZone, AScopeSetsTheZoneForItsLife) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    MeasurementRecord r;
    r.stopdate = "2026-03-04";
    r.stoptime = "12:00:00";
    {
        const ZoneScope regina("America/Regina");
        EXPECT_STREQ(std::getenv("TZ"), "America/Regina");
        EXPECT_EQ(stop_timestamp(r).value_or(-1), 1772625600 + 6 * 3600);
        EXPECT_EQ(stop_timestamp(r, "America/Regina").value_or(-1), 1772625600 + 6 * 3600);
        EXPECT_EQ(stop_timestamp(r, "UTC").value_or(-1), 1772625600);
        EXPECT_STREQ(std::getenv("TZ"), "America/Regina");
    }
    EXPECT_STREQ(std::getenv("TZ"), "UTC");
    {
        const ZoneScope none("No/Such_Zone");
        EXPECT_STREQ(std::getenv("TZ"), "UTC");
    }
    EXPECT_EQ(stop_timestamp(r).value_or(-1), 1772625600);
}

} // namespace
