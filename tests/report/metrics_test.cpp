// The health metrics: collector-metrics on a station made from the private server's table,
// the text of a fleet's facts, each checked by promtool, and the node exporter serving the
// written file.
#include "health_metrics.hpp"
#include "mariadb_server.hpp"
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

// The tests start the built program as a process of its own. Its path is a macro the build has to
// define, or this line does not compile.
const std::string kMetrics = COLLECTOR_METRICS_PATH;

// Fixture for the tests that run collector-metrics against the test's server. The server and the
// time zone are shared by the whole suite, while googletest makes a new object, and so a new
// `dir`, for each test.
class Metrics : public ::testing::Test {
  protected:
    // Runs once, before the suite's first test. Mode 0711 on the socket's directory lets other
    // accounts pass through it to a name they know without listing it; without that, a run that
    // has become nobody could not connect.
    static void SetUpTestSuite() {
        // The instrument's clock read as UTC, here and in the programs started.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The account the program takes on must reach the server's socket.
        const std::string& socket = test_db().socket;
        ::chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711);
    }
    // The server outlives each test, so rows left by the one before must go first, or the record
    // counts and the newest record would be wrong.
    void SetUp() override {
        db_clear();
        // Written anew for each test, so a test may overwrite it with added lines, as those for
        // the password and the event log do, without touching the others.
        write_file(config(), db_cfg_lines());
    }
    std::string config() const { return dir.file("port.cfg"); }
    // Runs the program with a valid configuration, account and station name, and `extra` after
    // them. Tests that need one of these missing or wrong call run_process themselves.
    ProcessResult metrics(std::vector<std::string> extra = {}) const {
        // Started as root it reads as the account; nobody reaches the test's server as well.
        std::vector<std::string> argv = {kMetrics, "-c",     config(),
                                         "-u",     "nobody", "--station=north"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv);
    }
    // promtool's verdict on `text`: empty when it passes.
    std::string promtool_check(const std::string& text) const {
        // The text goes into the test's own directory under one fixed name, so a second check in
        // the same test reuses that name.
        return promtool_problems(text, dir.file("check.prom"));
    }
    TempDir dir;
};

// Three records on consecutive days, of which only the newest has values of its own, so a value
// taken from another row shows up as a wrong line.
TEST_F(Metrics, StationTableGivesCountNewestValuesAndFlags) {
    // Days since 1970, so d * 86400 is midnight UTC. Taken once, so that rows and expected times
    // belong to the same day even if midnight passes during the run.
    const long long d = today();
    KnownRow older{d - 2};
    KnownRow old{d - 1};
    KnownRow newest{d};
    newest.filter = "A0314";
    newest.stoptime = "12:34:00";
    // Stored texts need not be tidy numbers: the trailing space here, the leading one in tam and
    // the zero in \"05\" must be gone from the samples, which read 2.29, -1.5 and 5.
    newest.flowrate = "2.29 ";
    newest.tam = " -1.5";
    newest.cloggedfilter = "05";
    db_exec(insert_sql("`measurement`", {older, old, newest}));

    const ProcessResult r = metrics();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string& m = r.out;
    const std::string st = "{station=\"north\"}";
    // The stop time is midnight plus 45240 s (12:34:00). The next record is due one sampling time
    // later: 45240 + 86340 = 131580 s after midnight, which is 12:33 on the following day. Columns
    // the test does not set, such as pam, have KnownRow's values.
    for (const std::string& line : std::vector<std::string>{
             "collector_stations 1",
             "collector_table_up" + st + " 1",
             "collector_records" + st + " 3",
             "collector_newest_record_stop_timestamp_seconds" + st + " " +
                 std::to_string(d * 86400 + 12LL * 3600 + 34LL * 60),
             "collector_newest_record_sampling_seconds" + st + " 86340",
             "collector_newest_record_info{station=\"north\",filter=\"A0314\"} 1",
             "collector_newest_record_flowrate" + st + " 2.29",
             "collector_newest_record_tam" + st + " -1.5",
             "collector_newest_record_pam" + st + " 1013",
             "collector_newest_record_operating" + st + " 1234.5",
             "collector_newest_record_cloggedfilter" + st + " 5",
             "collector_newest_record_due_timestamp_seconds" + st + " " +
                 std::to_string(d * 86400 + 12LL * 3600 + 34LL * 60 + 86340),
             "collector_newest_record_unknown{station=\"north\",column=\"stop\"} 0",
             "collector_newest_record_out_of_range{station=\"north\",quantity=\"flowrate\"} 0",
             "collector_metrics_read_up{source=\"settings\",station=\"north\"} 1",
             "collector_station_zone_info{station=\"north\",zone=\"local\"} 1",
             "# TYPE collector_records gauge",
         }) {
        EXPECT_TRUE(has_line(m, line)) << line << "\nin:\n" << m;
    }
    // Only the central server knows links; without a site's threshold the clogged-filter
    // value is shown as the instrument gives it and judged by nothing.
    EXPECT_EQ(m.find("collector_link_"), std::string::npos) << m;
    // The names differ by one underscore: cloggedfilter is the instrument's value, expected above,
    // and clogged_filter is the verdict on it, which needs a threshold.
    EXPECT_EQ(m.find("collector_newest_record_clogged_filter"), std::string::npos) << m;
    // The leading line feed finds the sample itself and not a comment line that names it. 42 is
    // the length of the text searched for, so that atoll starts at the number; the two must change
    // together.
    const long long made =
        std::atoll(m.substr(m.find("\ncollector_metrics_made_timestamp_seconds ") + 42).c_str());
    // The program reads the clock in its own process, before this line does; a minute leaves room
    // for a slow machine.
    EXPECT_LE(std::abs(made - static_cast<long long>(std::time(nullptr))), 60);
    EXPECT_EQ(promtool_check(m), "");
}

// One row with four unusable columns, each for another reason: no number at all, an empty text,
// two numbers in one, and a sampling time without hours. The run still succeeds, and the columns
// that can be read are still given.
TEST_F(Metrics, ValuesThatAreNoNumbersAreLeftOutAndLabelsEscaped) {
    KnownRow row{today()};
    row.flowrate = "m3/h";
    row.pam = "";
    row.cloggedfilter = "0 5";
    row.samplingtime = ":00";
    db_exec(insert_sql("`measurement`", {row}));
    // A quote, a backslash, a line feed and a degree sign (latin1 0xB0) in the filter.
    db_exec("UPDATE `measurement` SET `filter` = X'41225C0AB0'");

    const ProcessResult r = metrics();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has_line(
        r.out,
        "collector_newest_record_info{station=\"north\",filter=\"A\\\"\\\\\\\\x0a\xc2\xb0\"} 1"))
        << r.out;
    // The brace limits the search to samples: in a # TYPE line a space follows the name, so such a
    // line would not count as a value.
    for (const char* absent :
         {"collector_newest_record_flowrate{", "collector_newest_record_pam{",
          "collector_newest_record_clogged_filter{", "collector_newest_record_sampling_seconds{"}) {
        EXPECT_EQ(r.out.find(absent), std::string::npos) << absent << "\n" << r.out;
    }
    // What gives no value is said to be unknown, and an unreadable sampling time is taken as
    // a day for when the next record is due.
    for (const char* column : {"flowrate", "pam", "cloggedfilter", "samplingtime"}) {
        EXPECT_TRUE(has_line(r.out, std::string("collector_newest_record_unknown{station=\"north\","
                                                "column=\"") +
                                        column + "\"} 1"))
            << column << "\n"
            << r.out;
    }
    // A readable column is listed too, with 0, which shows that the 1 above is a finding about the
    // column and not a constant.
    EXPECT_TRUE(
        has_line(r.out, "collector_newest_record_unknown{station=\"north\",column=\"tam\"} 0"))
        << r.out;
    // The row keeps KnownRow's stop time of 8:15, which is 29700 s after midnight; with the
    // default sampling time the next record is due at 8:15 the day after.
    const long long stop = today() * 86400 + 8LL * 3600 + 15LL * 60; // TZ is UTC
    EXPECT_TRUE(
        has_line(r.out, "collector_newest_record_due_timestamp_seconds{station=\"north\"} " +
                            std::to_string(stop + kDefaultSamplingSeconds)))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "collector_newest_record_tam{station=\"north\"} 21.4")) << r.out;
    EXPECT_EQ(promtool_check(r.out), "");
}

// An empty table and one that cannot be read must look different: the first is a success with a
// count of 0, the second an exit status of 1 with no count at all.
TEST_F(Metrics, EmptyAndUnreadableTables) {
    ProcessResult r = metrics();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "collector_records{station=\"north\"} 0")) << r.out;
    // No sample about a newest record may appear here, as a made-up 0 would read as a stop time in
    // 1970.
    EXPECT_EQ(r.out.find("collector_newest_record"), std::string::npos) << r.out;
    EXPECT_EQ(promtool_check(r.out), "");

    // A password the server refuses. The metrics are still printed, so a reader learns of the
    // failure from table_up and not only from the exit status.
    write_file(config(), db_cfg_lines() + "LOCAL_PASS = wrong\n");
    r = metrics();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
    EXPECT_TRUE(has_line(r.out, "collector_table_up{station=\"north\"} 0")) << r.out;
    EXPECT_EQ(r.out.find("collector_records{"), std::string::npos) << r.out;
    EXPECT_EQ(promtool_check(r.out), "");
}

// Wrong use ends with status 2, apart from the 1 of a table that cannot be read.
TEST_F(Metrics, WrongUse) {
    // Among these are an option that does not exist, options without their value or with an empty
    // one, a value for an option that takes none, and a station name with a path in it.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--station=../x"},
                                               {"--frobnicate"},
                                               {"-c"},
                                               {"--station"},
                                               {"--station="},
                                               {"--output="},
                                               {"--thresholds="},
                                               {"-x"},
                                               {"--help=yes"},
                                               {"an-operand"}}) {
        // The arguments stand alone here, without those metrics() adds, so a refusal can only come
        // from the case itself. The lambda is called on the spot to join the program's path and
        // the case.
        const ProcessResult r = run_process([&] {
            std::vector<std::string> argv = {kMetrics};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }());
        EXPECT_EQ(r.exit_status, 2) << args.front();
    }
    for (const char* help : {"-h", "--help"}) {
        const ProcessResult h = run_process({kMetrics, help});
        EXPECT_EQ(h.exit_status, 0) << help;
        EXPECT_TRUE(h.out.starts_with("usage: collector-metrics")) << h.out;
    }
    const ProcessResult r = run_process({kMetrics, "-c", dir.file("missing.cfg")});
    EXPECT_EQ(r.exit_status, 2);
    const ProcessResult no_account =
        run_process({kMetrics, "-c", config(), "-u", "no-such-account"});
    // Only root can take on another account. Started by anyone else, the program reads the table
    // as the caller and succeeds, although the name given does not exist.
    EXPECT_EQ(no_account.exit_status, ::geteuid() == 0 ? 2 : 0) << no_account.err;
    // The table is not read as any other account; the metrics say it could not be.
    if (::geteuid() == 0) {
        // No station was named in this run, so the search stops at the label's opening quote and
        // leaves its value open.
        EXPECT_NE(no_account.out.find("\ncollector_table_up{station=\""), std::string::npos);
        EXPECT_EQ(no_account.out.find("\ncollector_records{"), std::string::npos);
    }
}

// The facts are put together by hand, so no program runs and no table is read; the fixture is used
// for its promtool check. The three stations stand for a working link, a broken one, and none
// known with a table that could not be read.
TEST_F(Metrics, FleetFactsGiveLinksAndPassPromtool) {
    HealthFacts facts;
    // This is what brings in the collector_link_ samples, which a single station's metrics do not
    // have.
    facts.fleet = true;
    facts.made = 1700000000;
    StationHealth up{"north", LinkHealth{true, 5}, true, 2, std::nullopt};
    MeasurementRecord r;
    r.stopdate = "2026-03-04";
    r.stoptime = "12:34:00";
    r.samplingtime = "1:05:00";
    r.flowrate = "2.30";
    r.cloggedfilter = "0";
    up.newest = r;
    // A delay of -1 stands for an unknown one and must not reach the text as a number. The table
    // itself is readable and empty, so a count of 0 is given.
    const StationHealth down{"south", LinkHealth{false, -1}, true, 0, std::nullopt};
    // Without any link facts the station still gets link_up 0. Its count is 0 as well, but since
    // the table was not read, that 0 must not be printed.
    const StationHealth none{"west", std::nullopt, false, 0, std::nullopt};
    facts.stations = {up, down, none};
    const std::string m = metrics_text(facts);
    // 2026-03-04 12:34:00 read as UTC is 1772627640, and the sampling time 1:05:00 is 3600 + 300 =
    // 3900 s.
    for (const std::string& line : std::vector<std::string>{
             "collector_stations 3",
             "collector_metrics_made_timestamp_seconds 1700000000",
             "collector_link_up{station=\"north\"} 1",
             "collector_link_up{station=\"south\"} 0",
             "collector_link_up{station=\"west\"} 0",
             "collector_link_behind_seconds{station=\"north\"} 5",
             "collector_table_up{station=\"west\"} 0",
             "collector_records{station=\"south\"} 0",
             "collector_newest_record_stop_timestamp_seconds{station=\"north\"} 1772627640",
             "collector_newest_record_sampling_seconds{station=\"north\"} 3900",
             "collector_newest_record_cloggedfilter{station=\"north\"} 0",
         }) {
        EXPECT_TRUE(has_line(m, line)) << line << "\nin:\n" << m;
    }
    EXPECT_EQ(m.find("collector_link_behind_seconds{station=\"south\"}"), std::string::npos);
    EXPECT_EQ(m.find("collector_records{station=\"west\"}"), std::string::npos);
    EXPECT_EQ(promtool_check(m), "");
}

// The node exporter's textfile collector reads the file collector-metrics writes, and serves
// its samples without a scrape error.
TEST_F(Metrics, NodeExporterServesTheWrittenFile) {
    db_exec(insert_sql("`measurement`", {KnownRow{today() - 1}, KnownRow{today()}}));
    // A directory of its own, because the exporter reads every *.prom file it finds there and the
    // test expects exactly one name in it.
    TempDir textfiles;
    const std::string out = textfiles.file("collector.prom");
    const ProcessResult r = metrics({"--output=" + out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // With --output the metrics go to the file alone.
    EXPECT_EQ(r.out, "");
    // Nothing beside the file: the temporary one was renamed.
    EXPECT_EQ(names_in(textfiles.path()), std::vector<std::string>{"collector.prom"});

    const int port = free_port();
    ASSERT_GT(port, 0);
    ChildStart how;
    how.pipe_err = true;
    // With the default collectors off, the textfile collector is the only one that runs, and it
    // looks only into this directory.
    Child exporter = start_child({"/usr/bin/prometheus-node-exporter",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                  "--collector.disable-defaults", "--collector.textfile",
                                  "--collector.textfile.directory=" + textfiles.path()},
                                 how);
    ASSERT_TRUE(exporter.started()) << exporter.error();
    std::string body;
    // Asks up to 100 times with 100 ms before each, so about ten seconds at least before giving
    // up. It ends early on the first answer, or when the exporter has exited and none can come.
    for (int i = 0; i < 100 && body.empty() && exporter.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        body = http_get(port, "/metrics");
    }
    // Stopped before the assertions, since an ASSERT that fails leaves the test at once.
    exporter.stop(SIGTERM, 5);
    ASSERT_FALSE(body.empty()) << "the node exporter did not answer on port " << port;
    EXPECT_TRUE(has_line(body, "collector_records{station=\"north\"} 2")) << body;
    EXPECT_TRUE(has_line(body, "collector_newest_record_flowrate{station=\"north\"} 2.3")) << body;
    // The exporter's own sample, which is 1 when a file in the directory could not be read or
    // parsed.
    EXPECT_TRUE(has_line(body, "node_textfile_scrape_error 0")) << body;
}

} // namespace

namespace {

// A metrics run that cannot read what it reports on replaces the last healthy file with one
// that says so: port.cfg gone, or the account the table is read as missing.
TEST_F(Metrics, ARunThatCannotReadWritesAFileThatSaysSo) {
    db_exec(insert_sql("`measurement`", {KnownRow{today()}}));
    TempDir textfiles;
    const std::string out = textfiles.file("collector.prom");
    // A healthy file has to be there first, or the checks below could not tell a replaced file
    // from a new one.
    ProcessResult r = metrics({"--output=" + out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_TRUE(has_line(read_file(out), "collector_table_up{station=\"north\"} 1"));

    // metrics() would pass the good configuration, so the arguments are spelled out here. The run
    // fails with status 2 and writes the file all the same.
    r = run_process(
        {kMetrics, "-c", dir.file("missing.cfg"), "--station=north", "--output=" + out});
    EXPECT_EQ(r.exit_status, 2);
    std::string m = read_file(out);
    EXPECT_TRUE(has_line(m, "collector_metrics_read_up{source=\"settings\",station=\"north\"} 0"))
        << m;
    // Not even a 0: without settings no table was tried, so nothing is said of one.
    EXPECT_EQ(m.find("collector_table_up"), std::string::npos) << m;
    EXPECT_EQ(m.find("collector_records"), std::string::npos) << m;
    EXPECT_EQ(promtool_check(m), "");

    // Here the settings can be read and the account is what fails, so the two samples are the
    // other way round: settings 1, table 0. Only root gets this far, as nobody else can change
    // accounts.
    if (::geteuid() == 0) {
        r = run_process({kMetrics, "-c", config(), "-u", "no-such-account", "--station=north",
                         "--output=" + out});
        EXPECT_EQ(r.exit_status, 2);
        m = read_file(out);
        EXPECT_TRUE(has_line(m, "collector_table_up{station=\"north\"} 0")) << m;
        EXPECT_TRUE(
            has_line(m, "collector_metrics_read_up{source=\"settings\",station=\"north\"} 1"))
            << m;
    }
}

// The site's thresholds file: the clogged-filter threshold and ranges it sets are what the
// metrics judge by; a wrong file keeps the defaults and says so.
TEST_F(Metrics, TheSitesThresholdsJudgeTheValues) {
    // Chosen to fall on different sides of the limits below: 7 lies between the thresholds 5 and
    // 8, 12.5 is outside the default flow range but inside 0 to 20, and 9 is above the 5 set for
    // standard.
    KnownRow row{today()};
    row.cloggedfilter = "07";
    row.flowrate = "12.5";
    row.pam = "700";
    row.standard = "9";
    db_exec(insert_sql("`measurement`", {row}));
    const std::string file = dir.file("thresholds.conf");
    // One thresholds file and what the same row must give under it. A null text means that there
    // is no file at the path.
    struct Case {
        const char* text;
        int status;
        std::vector<std::string> lines;  // present
        std::vector<std::string> absent; // beginnings of lines not there
    };
    // Without braces, as some samples take a quantity label after the station.
    const std::string st = "station=\"north\"";
    // In the second case 7 reaches the threshold 5, so the verdict is 1, and `none` takes away
    // pam's sample altogether; in the third, 7 stays below 8 and gives 0. The last two files are
    // refused, for a range whose ends are reversed and a threshold that is no number: status 1,
    // with 12.5 still judged by the default range.
    for (const Case& c : std::initializer_list<Case>{
             // The defaults: flow rate and pressure out of range, no clogged verdict.
             {nullptr,
              0,
              {"collector_newest_record_out_of_range{" + st + ",quantity=\"flowrate\"} 1",
               "collector_newest_record_out_of_range{" + st + ",quantity=\"pam\"} 1",
               "collector_newest_record_out_of_range{" + st + ",quantity=\"tam\"} 0"},
              {"collector_newest_record_clogged_filter{",
               "collector_newest_record_out_of_range{" + st + ",quantity=\"standard\"}"}},
             {"# the site's own\ncloggedfilter = 5\nflowrate = 0 20\npam = none\n"
              "standard = 0 5\n",
              0,
              {"collector_newest_record_clogged_filter{" + st + "} 1",
               "collector_newest_record_out_of_range{" + st + ",quantity=\"flowrate\"} 0",
               "collector_newest_record_out_of_range{" + st + ",quantity=\"standard\"} 1"},
              {"collector_newest_record_out_of_range{" + st + ",quantity=\"pam\"}"}},
             {"cloggedfilter = 8\n",
              0,
              {"collector_newest_record_clogged_filter{" + st + "} 0"},
              {}},
             {"flowrate = 10 0\n",
              1,
              {"collector_newest_record_out_of_range{" + st + ",quantity=\"flowrate\"} 1"},
              {"collector_newest_record_clogged_filter{"}},
             {"cloggedfilter = lots\n", 1, {}, {"collector_newest_record_clogged_filter{"}},
         }) {
        ::unlink(file.c_str());
        // The file of the case before is gone by now, so the null case runs with --thresholds
        // naming a file that does not exist, which counts as no thresholds and not as an error.
        if (c.text != nullptr) {
            write_file(file, c.text);
        }
        const ProcessResult r = metrics({"--thresholds=" + file});
        EXPECT_EQ(r.exit_status, c.status) << (c.text ? c.text : "none") << r.err;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
        }
        // The line feed ties the match to the start of a line, where samples begin; # TYPE lines
        // start otherwise.
        for (const std::string& line : c.absent) {
            EXPECT_EQ(r.out.find("\n" + line), std::string::npos) << line << "\n" << r.out;
        }
        EXPECT_EQ(promtool_check(r.out), "");
    }
}

} // namespace

namespace {

// A station without systemd (collections from cron): the event log that port.cfg names gives
// the newest failure, read as the collection's account reads it.
TEST_F(Metrics, WithoutSystemdTheEventLogGivesTheNewestFailure) {
    // Where systemd runs, the program would take its facts from there and the log would not be
    // asked.
    if (systemd_running()) {
        GTEST_SKIP() << "systemd runs this machine: the metrics take the last collection from it";
    }
    db_exec(insert_sql("`measurement`", {KnownRow{today()}}));
    TempDir logs;
    ::chmod(logs.path().c_str(), 0755);
    // The two settings together name c.log in `logs`, which does not exist yet: the first run must
    // succeed and merely leave the sample out.
    write_file(config(), db_cfg_lines() + "LOGPATH = " + logs.path() + "\nLOGFILENAME = c.log\n");
    ProcessResult r = metrics();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.find("collector_newest_logged_failure"), std::string::npos) << r.out;

    // The newest line is the last one. Taking the first instead would give 1797660001, which is
    // 901 s too early.
    write_file(logs.file("c.log"),
               "|06:00:01 2026/12/19|> Transmit > no data is aviable on the port: Error: cable "
               "or comport\n|06:15:02 2026/12/19|> Write >Failed to connect to MySQL: Error: "
               "gone\n");
    ::chmod(logs.file("c.log").c_str(), 0644);
    r = metrics();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has_line(
        r.out, "collector_newest_logged_failure_timestamp_seconds{station=\"north\"} 1797660902"))
        << r.out;
    // The log tells when a collection failed, not how the last one ended, so no success or failure
    // of a last collection may be claimed.
    EXPECT_EQ(r.out.find("collector_last_collection_success"), std::string::npos) << r.out;
    EXPECT_EQ(promtool_check(r.out), "");
}

} // namespace

namespace {

// The zone the station keeps in its database (collector-station zone) is the one its stop
// times are read in, as on the central server; --zone goes over it.
TEST_F(Metrics, TheZoneTheStationKeeps) {
    KnownRow row{today()};
    row.stoptime = "12:00:00";
    db_exec(insert_sql("`measurement`", {row}));
    // The table is made by hand with a single row, in the form the program reads it.
    db_exec("CREATE TABLE `station_zone` (id TINYINT UNSIGNED NOT NULL PRIMARY KEY, zone "
            "VARCHAR(64) NOT NULL)");
    db_exec("INSERT INTO `station_zone` VALUES (1, 'America/Regina')");
    // Noon by UTC. Noon in Regina, six hours behind, comes at 18:00 UTC, hence the 6 * 3600 added
    // below.
    const long long noon = today() * 86400 + 12LL * 3600;
    ProcessResult r = metrics();
    // Dropped before the first ASSERT, which would leave the test on failure and with it the table
    // in the server the other tests share.
    db_exec("DROP TABLE IF EXISTS `station_zone`");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(
        has_line(r.out, "collector_newest_record_stop_timestamp_seconds{station=\"north\"} " +
                            std::to_string(noon + 6LL * 3600)))
        << r.out;
    EXPECT_TRUE(
        has_line(r.out, "collector_station_zone_info{station=\"north\",zone=\"America/Regina\"} 1"))
        << r.out;
    r = metrics({"--zone=Europe/Berlin"});
    EXPECT_TRUE(
        has_line(r.out, "collector_newest_record_stop_timestamp_seconds{station=\"north\"} " +
                            std::to_string(noon - 3600)))
        << r.out;
    // A zone that does not exist is wrong use when given as an option, unlike in stop_timestamp,
    // which then falls back to the reader's own zone.
    EXPECT_EQ(metrics({"--zone=Nowhere/Land"}).exit_status, 2);
}

} // namespace
