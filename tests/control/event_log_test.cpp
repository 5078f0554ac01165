/*
 * Checks how an event becomes text in the log: the stamp is made, a catalogue line is filled with
 * stamp and detail, and the result is appended to the file that the settings name. The file tests
 * first load a port.cfg from a temporary folder, because the log path comes from the shared
 * settings. A line that cannot be written is dropped and still reported as 0.
 */
#include "event_log.hpp"
#include "settings.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>

namespace {

// Resets the shared settings first, so that a key missing from this text does not keep an earlier
// test's value. A failed ASSERT here leaves only this helper; the calling test runs on.
void configure_log(const TempDir& dir, const std::string& extra) {
    const std::string cfg = dir.file("port.cfg");
    write_file(cfg, extra);
    reset_settings();
    ASSERT_EQ(ReadParms(cfg.c_str()), 0);
}

TEST(TimeDate, KindOneIsTheLogStamp) {
    const std::string stamp = time_date(kStampLogTime);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d:\d\d:\d\d \d{4}/\d\d/\d\d)"))) << stamp;
}

TEST(TimeDate, KindZeroIsTheDate) {
    const std::string stamp = time_date(kStampDate);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d/\d\d/\d{4})"))) << stamp;
}

// The first stamp is copied into a string before the next call, so the comparison holds even if
// the stamps share one buffer.
TEST(TimeDate, OtherKindsReturnThePreviousStamp) {
    const std::string before = time_date(kStampDate);
    EXPECT_EQ(std::string(time_date(7)), before);
    EXPECT_EQ(std::string(time_date(-1)), before);
}

TEST(ComposeLogLine, FillsStampThenDetail) {
    EXPECT_EQ(
        compose_log_line(log_line::transmit, "12:00:00 2026/12/18", log_line::transmit_detail),
        "|12:00:00 2026/12/18|> Transmit > no data is aviable on the port: Error: cable or "
        "comport\n");
    EXPECT_EQ(compose_log_line(log_line::read_no_handle, "S", ""),
              "|S|> Read > Failed to connect to MySQL: Error: \n");
}

// Line breaks inside a detail become blanks: the newline before "second" and the carriage return
// after it each turn into one, and only the closing newline remains.
TEST(ComposeLogLine, KeepsLongDetailsWholeOnOneLine) {
    const std::string detail(300, 'e');
    const std::string line = compose_log_line(log_line::write_query, "S", detail + "\nsecond\r");
    EXPECT_EQ(line, "|S|> Write >Failed to add records: Error: " + detail + " second \n");
}

TEST(ComposeLogLine, PercentInADetailIsText) {
    EXPECT_EQ(compose_log_line(log_line::execute, "S", "%s%n%d"), "|S|> Error execute: %s%n%d\n");
}

// The writer adds no newline of its own, so two calls can build one line.
TEST(LogFile, AppendsExactlyTheLine) {
    TempDir dir;
    configure_log(dir, "LOGPATH = " + dir.path() + "\nLOGFILENAME = events.log\n");
    // LOGPATH takes at most 19 characters; a longer folder name would be refused and the log would
    // go elsewhere.
    ASSERT_LT(dir.path().size(), 20u) << "temporary folder too long for LOGPATH";
    EXPECT_EQ(log_file("first"), 0);
    EXPECT_EQ(log_file(" second\n"), 0);
    EXPECT_EQ(read_file(dir.file("events.log")), "first second\n");
}

// The joining slash is added even after a trailing one. The system treats the double slash as a
// single one.
TEST(LogFile, TrailingSlashNamesTheSameFile) {
    TempDir dir;
    configure_log(dir, "LOGPATH = " + dir.path() + "/\nLOGFILENAME = e.log\n");
    EXPECT_EQ(log_file_path(), dir.path() + "//e.log");
    log_file("x\n");
    EXPECT_EQ(read_file(dir.file("e.log")), "x\n");
}

// Only the path is checked; writing would touch the root folder.
TEST(LogFile, EmptyLogPathMeansTheRootFolder) {
    TempDir dir;
    configure_log(dir, "LOGFILENAME = e.log\n");
    EXPECT_EQ(log_file_path(), "/e.log");
}

// The path is then a folder, which cannot be opened for appending.
TEST(LogFile, NoSettingsMeansSlashAndTheLineIsDropped) {
    TempDir dir;
    configure_log(dir, "");
    EXPECT_EQ(log_file_path(), "/");
    EXPECT_EQ(log_file("dropped\n"), 0);
}

TEST(LogFile, MissingFolderDropsTheLine) {
    TempDir dir;
    configure_log(dir, "LOGPATH = " + dir.path() + "/no\nLOGFILENAME = e.log\n");
    EXPECT_EQ(log_file("dropped\n"), 0);
    EXPECT_FALSE(file_exists(dir.file("no/e.log")));
}

TEST(LogEvent, WritesAStampedCatalogueLine) {
    TempDir dir;
    configure_log(dir, "LOGPATH = " + dir.path() + "\nLOGFILENAME = e.log\n");
    log_event(log_line::parser, log_line::parser_detail);
    const std::string text = read_file(dir.file("e.log"));
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\|\d\d:\d\d:\d\d \d{4}/\d\d/\d\d\|> Parser > Faild to parser data: )"
                         R"(Error: data not match\n)")))
        << text;
}

} // namespace
