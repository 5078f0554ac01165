// collector-report on a station made from the private server's table: the pages, their plots
// with breaks where days are missing, the swap of the whole set, and what it refuses. The
// pages are then opened in a headless browser (browser_check.py).
#include "mariadb_server.hpp"
#include "process.hpp"
#include "record_values.hpp"
#include "report_test_support.hpp"
#include "temp_dir.hpp"

#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kReport = COLLECTOR_REPORT_PATH;

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string link_of(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// 60 days of records ending today, without the days 20 to 24 before today (a break in every
// line), the newest with its filter clogged and a temperature out of range.
std::vector<KnownRow> sixty_days() {
    std::vector<KnownRow> rows;
    for (int back = 59; back >= 0; --back) {
        if (back >= 20 && back <= 24) {
            continue;
        }
        KnownRow r{today() - back};
        r.flowrate = std::to_string(2 + back % 5 * 0.1).substr(0, 4);
        r.operating = std::to_string(1000 + (59 - back) * 24);
        r.tam = std::to_string(10 + back % 7);
        r.filter = "F" + std::to_string(100 + back);
        rows.push_back(r);
    }
    rows.back().cloggedfilter = "1";
    rows.back().tim = "75";
    return rows;
}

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
    ProcessResult report(std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv = {kReport, "--station=north", "-c", dir.file("port.cfg"),
                                         "--output=" + site()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv);
    }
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
    EXPECT_NE(index.find(day_text(today()) + " 08:15:00"), std::string::npos);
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
    EXPECT_EQ(files,
              (std::vector<std::string>{"index.html", "north-flowrate.svg", "north-operating.svg",
                                        "north-pressure.svg", "north-temperatures.svg",
                                        "north-volume.svg", "station-north.html"}));
    // Every record is a point (gnuplot's filled circle), plus one in each line's key; each
    // line is drawn in two pieces, before and after the missing days.
    const std::string flow = read_file(site() + "/north-flowrate.svg");
    EXPECT_EQ(count_of(flow, "<use xlink:href='#gpPt6' transform"), 55 + 1);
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
    // The old set is gone, nothing else is left beside the link.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{second, "port.cfg", "site"}));
    EXPECT_NE(read_file(site() + "/station-north.html").find("The last 7 days"), std::string::npos);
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
         }) {
        std::vector<std::string> argv = {kReport, "-c", dir.file("port.cfg")};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(run_process(argv).exit_status, 2) << args.back();
    }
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
                           ", \"north-pressure.svg\": " + points +
                           ", \"north-operating.svg\": " + points + "}}}\n");
    ProcessOptions how;
    how.timeout_seconds = 180;
    const ProcessResult r = run_process({"/usr/bin/python3", BROWSER_CHECK_PATH, site(), expect,
                                         std::string(SCREENSHOT_DIR) + "/station"},
                                        how);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

} // namespace
