// collector-report on a station made from the private server's table: the pages, their plots
// with breaks where days are missing, the swap of the whole set, and what it refuses. The
// pages are then opened in a headless browser (browser_check.py).
#include "mariadb_server.hpp"
#include "page_html.hpp"
#include "process.hpp"
#include "record_values.hpp"
#include "report_test_support.hpp"
#include "station_facts.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kReport = COLLECTOR_REPORT_PATH;

// Counts matches that do not overlap, as the search goes on behind each one. `what` must not be
// empty, or the position would never move.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// The target as stored in the link, not resolved. readlink adds no terminating zero, so the length
// comes from its return value; a path that is no link gives an empty text.
std::string link_of(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The inode of every plot in `folder`, by name.
std::map<std::string, ino_t> plots_in(const std::string& folder) {
    std::map<std::string, ino_t> plots;
    for (const std::string& name : names_in(folder)) {
        if (name.ends_with(".svg")) {
            plots[name] = inode_of(folder + "/" + name);
        }
    }
    return plots;
}

// 60 days of records ending today, without the days 20 to 24 before today (a break in every
// line), the newest with its filter clogged and a temperature out of range.
std::vector<KnownRow> sixty_days() {
    // Oldest first, so the last row is today's. 60 days less 5 leave the 55 records that the tests
    // count on.
    std::vector<KnownRow> rows;
    for (int back = 59; back >= 0; --back) {
        if (back >= 20 && back <= 24) {
            continue;
        }
        KnownRow r{today() - back};
        // The rate cycles through five values and is cut to two decimals: today gives 2.000000 and
        // so "2.00", three days ago "2.30". The filter's number tells the row's age: F100 is
        // today, F110 ten days ago.
        r.flowrate = std::to_string(2 + back % 5 * 0.1).substr(0, 4);
        r.operating = std::to_string(1000 + (59 - back) * 24);
        r.tam = std::to_string(10 + back % 7);
        r.filter = "F" + std::to_string(100 + back);
        rows.push_back(r);
    }
    // The pages' warnings concern the newest record, so the last row carries both faults.
    rows.back().cloggedfilter = "1";
    rows.back().tim = "75";
    return rows;
}

// Each test runs the built program on a cleared table and reads the pages it wrote into the test's
// own temp folder.
class Pages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void SetUp() override {
        db_clear();
        write_file(dir.file("port.cfg"), db_cfg_lines());
    }
    // `extra` comes after the fixed arguments, so a test adds options such as --days without
    // repeating the rest.
    ProcessResult report(std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv = {kReport, "--station=north", "-c", dir.file("port.cfg"),
                                         "--output=" + site()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv);
    }
    // The fixture does not create this path: the program makes it, as a link to the folder that
    // holds the pages.
    std::string site() const { return dir.file("site"); }
    TempDir dir;
};

TEST_F(Pages, StationPagesHoldTheTableAndPlotsWithBreaks) {
    const std::vector<KnownRow> rows = sixty_days();
    db_exec(insert_sql("`measurement`", rows));
    db_exec("UPDATE `measurement` SET `filter` = '<b>&\"x' WHERE `filter` = 'F110'");

    const ProcessResult r = report();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string index = read_file(site() + "/index.html");
    const std::string page = read_file(site() + "/station-north.html");
    EXPECT_NE(index.find("<a href=\"station-north.html\">north</a>"), std::string::npos) << index;
    // Without a clogged-filter threshold the instrument's value is shown, never judged.
    EXPECT_EQ(index.find("filter clogged"), std::string::npos) << index;
    EXPECT_NE(index.find("tim out of range"), std::string::npos) << index;
    EXPECT_NE(index.find("<td class=\"num\">55</td>"), std::string::npos) << "55 records";
    // The stop time with its zone; the clogged-filter value as the record holds it.
    EXPECT_NE(index.find(day_text(today()) + " 08:15:00 UTC"), std::string::npos) << index;
    EXPECT_NE(index.find("<td>1</td>"), std::string::npos) << index;
    // Nothing runs and nothing comes from elsewhere.
    for (const std::string* html : {&index, &page}) {
        EXPECT_EQ(html->find("<script"), std::string::npos);
        EXPECT_EQ(html->find("http"), std::string::npos);
        EXPECT_NE(html->find("name=\"viewport\""), std::string::npos);
    }
    // Text from the table is escaped; the newest 20 rows are in the table.
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;&amp;&quot;x"), std::string::npos);
    EXPECT_EQ(count_of(page, "<tr><td>"), 20);
    EXPECT_EQ(count_of(page, "<img src="), 5);

    const std::vector<std::string> files = names_in(site() + "/");
    EXPECT_EQ(files, (std::vector<std::string>{".plots", "index.html", "north-flowrate.svg",
                                               "north-operating.svg", "north-pressure.svg",
                                               "north-temperatures.svg", "north-volume.svg",
                                               "station-north.html"}));
    // Every record is a point (gnuplot's filled circle), plus one in each line's key; each
    // line is drawn in two pieces, before and after the missing days.
    const std::string flow = read_file(site() + "/north-flowrate.svg");
    EXPECT_EQ(count_of(flow, "<use xlink:href='#gpPt6' transform"), 55 + 1);
    // Flow rate in the instrument's unit; 90 days need no year on the axis.
    EXPECT_NE(flow.find("m\u00b3/h"), std::string::npos);
    EXPECT_NE(page.find("Flow rate (flowrate), m\u00b3/h"), std::string::npos);
    EXPECT_EQ(flow.find("." + day_text(today()).substr(0, 4) + "<"), std::string::npos);
    const std::string temps = read_file(site() + "/north-temperatures.svg");
    EXPECT_EQ(count_of(temps, "<use xlink:href='#gpPt6' transform"), 3 * (55 + 1));
    const std::size_t plot = flow.find("<g id=\"gnuplot_plot_1\"");
    ASSERT_NE(plot, std::string::npos);
    const std::size_t path = flow.find("<path stroke='rgb(", plot);
    ASSERT_NE(path, std::string::npos);
    const std::string line = flow.substr(path, flow.find("/>", path) - path);
    EXPECT_EQ(count_of(line, "M"), 1 + 2) << "the key's sample and two pieces:\n" << line;
}

TEST_F(Pages, TheSetIsSwappedWhole) {
    db_exec(insert_sql("`measurement`", {KnownRow{today() - 1}}));
    ASSERT_EQ(report().exit_status, 0);
    const std::string first = link_of(site());
    ASSERT_TRUE(first.starts_with(".site.")) << first;
    db_exec(insert_sql("`measurement`", {KnownRow{today()}}));
    const ProcessResult r = report({"--days=7"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string second = link_of(site());
    EXPECT_NE(second, first);
    // The old set is gone, nothing else is left beside the link but the lock of the runs.
    std::vector<std::string> left = {second, ".site.lock", "port.cfg", "site"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
    EXPECT_NE(read_file(site() + "/station-north.html").find("The last 7 days"), std::string::npos);
}

// The options in each spelling the manual gives: --station without a name takes the host's and
// leaves the option after it alone, a value may follow its option as the next word, and the
// usage goes to standard output with -h and --help.
TEST_F(Pages, OptionsInEverySpelling) {
    db_exec(insert_sql("`measurement`", {KnownRow{today()}}));
    ProcessResult r = run_process(
        {kReport, "--station", "-c", dir.file("port.cfg"), "--output=" + site(), "--days", "7"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string page = site() + "/" + station_page_name(default_station_name());
    EXPECT_NE(read_file(page).find("The last 7 days"), std::string::npos) << page;
    r = run_process({kReport, "--station=north", "-c", dir.file("port.cfg"), "--output", site(),
                     "--max-behind", "60"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(read_file(site() + "/station-north.html").find("The last 90 days"),
              std::string::npos);
    for (const char* help : {"-h", "--help"}) {
        r = run_process({kReport, help});
        EXPECT_EQ(r.exit_status, 0) << help;
        EXPECT_TRUE(r.out.starts_with("usage: collector-report")) << r.out;
    }
}

TEST_F(Pages, EmptyTableUnreadableTableAndWrongUse) {
    ProcessResult r = report();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(read_file(site() + "/station-north.html").find("No values in this period."),
              std::string::npos);
    EXPECT_NE(read_file(site() + "/index.html").find("no records"), std::string::npos);

    write_file(dir.file("port.cfg"), db_cfg_lines() + "LOCAL_PASS = wrong\n");
    r = report();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(read_file(site() + "/index.html").find("table unreadable"), std::string::npos);

    // A real folder at the target stays as it is.
    const std::string folder = dir.file("real");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    r = run_process({kReport, "--station=north", "-c", dir.file("port.cfg"), "--output=" + folder});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(names_in(folder).empty());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--station=north", "--output=" + dir.file("a b")},
             {"--station=north", "--output=" + dir.file("x'y")},
             {"--station=../north", "--output=" + site()},
             {"--station=north"},
             {"--station=north", "--output=" + site(), "--days=0"},
             {"--station=north", "--output=" + site(), "--gnuplot=gnuplot"},
             {"--station=north", "--output=" + site(), "--days=12x"},
             {"--station=north", "--output=" + site(), "--days=3661"},
             {"--station=north", "--output=" + site(), "--max-behind=-1"},
             {"--station=north", "--output=" + site(), "an-operand"},
             {"--station=north", "--output=" + site(), "-x"},
             {"--station=north", "--output"},
         }) {
        std::vector<std::string> argv = {kReport, "-c", dir.file("port.cfg")};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(run_process(argv).exit_status, 2) << args.back();
    }
}

// A run killed halfway (here by its plotting program, as the OOM killer or a power cut would)
// leaves the pages it replaces in place, and the next run removes what it left.
TEST_F(Pages, AKilledRunLeavesNothingForGood) {
    db_exec(insert_sql("`measurement`", {KnownRow{today()}}));
    ASSERT_EQ(report().exit_status, 0);
    const std::string first = link_of(site());
    write_file(dir.file("killer"), "#!/bin/sh\nkill -9 $PPID\n");
    ASSERT_EQ(::chmod(dir.file("killer").c_str(), 0755), 0);
    const ProcessResult killed = report({"--gnuplot=" + dir.file("killer")});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_EQ(link_of(site()), first);
    EXPECT_EQ(names_in(dir.path()).size(), 6U) << "a half-made set beside the old one";

    const ProcessResult r = report();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> left = {link_of(site()), ".site.lock", "killer", "port.cfg", "site"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
}

// A renewal with nothing new takes every plot over from the set before; a new record has
// them drawn again.
TEST_F(Pages, ARenewalDrawsOnlyWhatChanged) {
    db_exec(insert_sql("`measurement`", sixty_days()));
    ASSERT_EQ(report().exit_status, 0);
    const std::map<std::string, ino_t> first = plots_in(site());
    ASSERT_EQ(first.size(), 5U);
    ASSERT_EQ(report().exit_status, 0);
    EXPECT_EQ(plots_in(site()), first) << "nothing new: the same files";

    // A record of one of the missing days comes late, as after a station's outage.
    db_exec(insert_sql("`measurement`", {KnownRow{today() - 22}}));
    const ProcessResult r = report();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::map<std::string, ino_t> second = plots_in(site());
    ASSERT_EQ(second.size(), 5U);
    for (const auto& [name, inode] : second) {
        EXPECT_NE(inode, first.at(name)) << name << " was not drawn again";
    }
    const std::string flow = read_file(site() + "/north-flowrate.svg");
    EXPECT_EQ(count_of(flow, "<use xlink:href='#gpPt6' transform"), 56 + 1);
}

// Ten years of daily records: drawn from 10-day buckets, each bucket's mean as a line and its
// range as a band, the year on the axis, every plot well under 200 kB.
TEST_F(Pages, TenYearsAreDrawnFromBucketsWithTheirRange) {
    std::vector<KnownRow> rows;
    for (int back = 3652; back >= 0; --back) {
        KnownRow r{today() - back};
        r.flowrate = std::to_string(2 + back % 7 * 0.1).substr(0, 4);
        r.tam = std::to_string(back % 40 - 10);
        r.pam = std::to_string(990 + back % 30);
        r.standard = std::to_string(1 + back % 3 * 0.01).substr(0, 4);
        r.operating = std::to_string(1000 + (3652 - back) * 24);
        rows.push_back(r);
    }
    db_exec(insert_sql("`measurement`", rows));
    const ProcessResult r = report({"--days=3660"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string page = read_file(site() + "/station-north.html");
    EXPECT_NE(page.find("Drawn from buckets of 10 days"), std::string::npos) << page;
    EXPECT_EQ(count_of(page, "<img src="), 5);
    for (const auto& [name, inode] : plots_in(site())) {
        const std::string svg = read_file(site() + "/" + name);
        EXPECT_LE(svg.size(), 200U * 1024) << name;
        EXPECT_EQ(count_of(svg, "#gpPt6' transform"), 0) << name << ": no point per record";
        EXPECT_GE(count_of(svg, "<polygon"), 1) << name << ": the range as a band";
    }
    // The axis names months with their year: this year's and the one ten years before.
    const std::string flow = read_file(site() + "/north-flowrate.svg");
    const int year = std::stoi(day_text(today()).substr(0, 4));
    EXPECT_NE(flow.find("." + std::to_string(year - 9)), std::string::npos) << flow.substr(0, 4000);
    // What a reader sees: the plots drawn, each with its band.
    std::string plots;
    for (const auto& [name, inode] : plots_in(site())) {
        plots += (plots.empty() ? "\"" : ", \"") + name + "\": 0";
    }
    const std::string expect = dir.file("expect.json");
    write_file(expect, "{\"stations\": {\"north\": [\"" + day_text(today() - 0) +
                           "\"]}, \"plots\": {\"north\": {" + plots + "}}}\n");
    ProcessOptions how;
    how.timeout_seconds = 180;
    const ProcessResult b = run_process({"/usr/bin/python3", BROWSER_CHECK_PATH, site(), expect,
                                         std::string(SCREENSHOT_DIR) + "/ten-years"},
                                        how);
    EXPECT_EQ(b.exit_status, 0) << b.out << b.err;
}

// What a reader sees: the pages in a headless browser, checked by browser_check.py.
TEST_F(Pages, ABrowserShowsTheValuesAndPlots) {
    db_exec(insert_sql("`measurement`", sixty_days()));
    ASSERT_EQ(report().exit_status, 0);
    const std::string expect = dir.file("expect.json");
    const std::string points = std::to_string(55 + 1);
    write_file(expect, "{\"stations\": {\"north\": [\"F100\", \"" + day_text(today()) +
                           " 08:15:00\", \"75\", \"2.00\", "
                           "\"1013\", \"55\"]},\n \"plots\": {\"north\": {"
                           "\"north-flowrate.svg\": " +
                           points + ", \"north-volume.svg\": " + points +
                           ", \"north-temperatures.svg\": " + std::to_string(3 * (55 + 1)) +
                           ", \"north-pressure.svg\": " + points + ", \"north-operating.svg\": " +
                           points + "}},\n \"counts\": {\"tim out of range\": 1}}\n");
    ProcessOptions how;
    how.timeout_seconds = 180;
    const ProcessResult r = run_process({"/usr/bin/python3", BROWSER_CHECK_PATH, site(), expect,
                                         std::string(SCREENSHOT_DIR) + "/station"},
                                        how);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

} // namespace
