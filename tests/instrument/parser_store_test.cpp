// Whole replies through the parser, the real store and the real export, on the test
// program's own database server.
#include "instrument_report.hpp"
#include "parser.hpp"

#include "mariadb_server.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

// The parser skips header tokens by count, so this list has exactly five and the token after it
// becomes place 0 of the first record. A sixth entry here would shift each value in every test.
const Tokens kHeader = {"e", "REPORT 1", "UNIT 7", "18.12.26", "HEADER"};

// Twelve values in report order; `tag` tells records apart, `date` is the stop date as sent.
Tokens record(const std::string& tag, const std::string& date) {
    // Five places come back changed from the parser: place 1 loses its unit, place 4 turns its
    // leading space into a zero, place 9 becomes a clock time, place 10 gains seconds and place 11
    // is rearranged as a date. With tag "1", places 2 and 3 are "101" and "201", so a mix-up
    // between them shows.
    return {"F" + tag, "12.5m3/h", "10" + tag, "20" + tag, " 5",    "21.5",
            "22.0",    "23.0",     "1013",     "23h59min", "12:34", date};
}

// The row that record(tag, date) becomes, in the table's column order.
std::vector<std::string> row(const std::string& tag, const std::string& stored_date) {
    // Report order and column order differ: the times and date from places 9 to 11 move forward to
    // columns 2 to 4, place 3 comes before place 2, and place 4 ends the row. For tag "1" columns
    // 5 and 6 are therefore "201" and "101".
    return {"F" + tag,  "12.5", "23:59:00", "12:34:00", stored_date, "20" + tag,
            "10" + tag, "21.5", "22.0",     "23.0",     "1013",      "05"};
}

// Takes the left list by value and appends to that copy, so kHeader stays unchanged between tests.
// The right side must be a named Tokens, since a bare brace list cannot be an operand of +.
Tokens operator+(Tokens a, const Tokens& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The tokens joined with a changing mix of the instrument's separators.
std::string reply(const Tokens& tokens) {
    const char* separators[] = {"\r\n", ";", "\n", ";\r\n"};
    std::string text;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        text += tokens[i];
        // A separator follows the last token too. Without it a final stop date would run to the
        // end of the text and its record would not count as complete when no end marker follows.
        text += separators[i % 4];
    }
    return text;
}

Rows stored_rows() {
    // Sorting by the id gives the rows in the order they were inserted, which lets tests compare
    // whole lists.
    return db_rows("SELECT " + record_column_list() + " FROM measurement ORDER BY MeasurementId");
}

std::vector<std::string> stored_dates() {
    std::vector<std::string> dates;
    for (const auto& r : db_rows("SELECT stopdate FROM measurement ORDER BY MeasurementId")) {
        dates.push_back(r.at(0));
    }
    return dates;
}

std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before two folders are compared.
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets fresh folders and settings but shares one database server, so SetUp has to empty
// the tables. Tests that stop the server or alter the table must undo that themselves.
class ParserStore : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(save_);
        std::filesystem::create_directory(send_);
        const std::string cfg = dir_.file("port.cfg");
        write_file(cfg, "LOGPATH = " + dir_.path() + "\nLOGFILENAME = log\nSAVEDATA = " + save_ +
                            "\nSENDDATA = " + send_ + "\nFILENAME = site\nFILEEXTEND = xml\n" +
                            db_cfg_lines());
        // Settings outlive a single test, so they are reset before the new file is read; otherwise
        // values from the previous test's folders could remain.
        reset_settings();
        ASSERT_EQ(ReadParms(cfg.c_str()), 0);
        db_clear();
    }

    int parse(const Tokens& tokens) {
        // Data_parser takes a pointer to writable characters, so the joined text needs a named,
        // non-const string that lives through the call.
        std::string text = reply(tokens);
        return Data_parser(text.data());
    }

    std::string log() const { return read_file(dir_.file("log")); }

    // The export wrote one file into each folder and it holds the newest stop date.
    void expect_export_of(const std::string& newest_date) {
        const auto saved = files_in(save_);
        // Stops here unless there is exactly one file, because saved[0] is read below. The ASSERT
        // leaves this helper, while the calling test carries on.
        ASSERT_EQ(saved.size(), 1U) << "one export file";
        EXPECT_EQ(files_in(send_), saved) << "its hand-off copy";
        EXPECT_NE(read_file(save_ + "/" + saved[0]).find(newest_date), std::string::npos)
            << read_file(save_ + "/" + saved[0]);
    }

    void expect_no_export() {
        EXPECT_TRUE(files_in(save_).empty());
        EXPECT_TRUE(files_in(send_).empty());
    }

    void remove_exports() {
        for (const auto& folder : {save_, send_}) {
            // files_in has collected the names before the first removal, so the folder is not
            // changed while it is being iterated.
            for (const auto& name : files_in(folder)) {
                std::filesystem::remove(folder + "/" + name);
            }
        }
    }

    // Must stay declared before save_ and send_: members are initialised in declaration order and
    // both paths are built from this one.
    TempDir dir_;
    const std::string save_ = dir_.file("save");
    const std::string send_ = dir_.file("send");
};

TEST_F(ParserStore, HeaderAloneStoresNothing) {
    // Five tokens or fewer, end markers among them or not, and a header whose fifth token
    // is cut short: nothing is a value.
    for (std::size_t n = 0; n <= kHeader.size(); ++n) {
        // Runs through the prefixes of zero to five tokens; n = 0 passes an empty text.
        EXPECT_EQ(parse(Tokens(kHeader.begin(), kHeader.begin() + static_cast<long>(n))), 0);
    }
    EXPECT_EQ(parse({"e", "1", "2", "3", "4"}), 0);
    EXPECT_EQ(parse({"ok", "-", "o", "-1", "e"}), 0);
    EXPECT_TRUE(stored_rows().empty());
    expect_no_export();
    EXPECT_EQ(log(), "");
}

TEST_F(ParserStore, OneRecordIsStoredInColumnOrderAndExported) {
    EXPECT_EQ(parse(kHeader + record("1", "04.03.12") + Tokens{"ok"}), 0);
    EXPECT_EQ(stored_rows(), Rows{row("1", "2012-03-04")});
    expect_export_of("2012-03-04");
    EXPECT_EQ(log(), "");
}

TEST_F(ParserStore, ATextWithoutEndMarkerStoresItsCompleteRecords) {
    // The closing separator from reply() ends the stop date, so the twelfth value counts as
    // complete even without "ok".
    EXPECT_EQ(parse(kHeader + record("1", "04.03.12")), 0);
    EXPECT_EQ(stored_dates(), std::vector<std::string>{"2012-03-04"});
    expect_export_of("2012-03-04");
}

TEST_F(ParserStore, ElevenValuesAreDropped) {
    Tokens values = record("1", "04.03.12");
    // Removing the stop date leaves places 0 to 10 filled. Both ways of ending are tried, by
    // marker and by running out of text, and neither may store the partial record.
    values.pop_back();
    EXPECT_EQ(parse(kHeader + values + Tokens{"ok"}), 0);
    EXPECT_EQ(parse(kHeader + values), 0);
    EXPECT_TRUE(stored_rows().empty());
    expect_no_export();
}

TEST_F(ParserStore, EndMarkersInTheHeaderAreNotSeen) {
    EXPECT_EQ(parse(Tokens{"e", "-", "report of today", "-1", "o"} + record("1", "04.03.12") +
                    Tokens{"o"}),
              0);
    EXPECT_EQ(stored_rows(), Rows{row("1", "2012-03-04")});
}

TEST_F(ParserStore, EmptyFieldsShiftLaterValues) {
    // "operating" is empty in the report; the next record's first value closes the record.
    const std::string text = "e\r\nREPORT 1\r\nUNIT 7\r\n18.12.26\r\nHEADER\r\n"
                             "F1;12.5m3/h;;200; 5;21.5;22.0;23.0;1013;23h59min;12:34;04.03.12\r\n"
                             "\r\n;05.03.12;\r\nok";
    std::string buffer = text;
    EXPECT_EQ(Data_parser(buffer.data()), 0);
    // With place 2 empty, "200" moves into it and each later value moves up one place, so rules
    // meet the wrong values: "21.5" at place 4 is kept, "12:34" at place 9 is kept, and "04.03.12"
    // at place 10 gets ":00". The next line's "05.03.12" then fills place 11 and becomes
    // 2012-03-05.
    EXPECT_EQ(stored_rows(), (Rows{{"F1", "12.5", "12:34", "04.03.12:00", "2012-03-05", "5", "200",
                                    "22.0", "23.0", "1013", "23h59min", "21.5"}}));
}

TEST_F(ParserStore, LowercaseOEndsTheReportUppercaseDoesNot) {
    Tokens first = record("1", "04.03.12");
    first[0] = "O2 FILTER";
    Tokens second = record("2", "05.03.12");
    // The lowercase "o" sits at place 6, so the second record ends with six values and is dropped.
    // The third record is complete but lies behind the marker and is not reached.
    second[6] = "22.0 ok?";
    EXPECT_EQ(parse(kHeader + first + second + record("3", "06.03.12")), 0);
    auto expected = row("1", "2012-03-04");
    expected[0] = "O2 FILTER";
    EXPECT_EQ(stored_rows(), Rows{expected});
    expect_export_of("2012-03-04");
}

TEST_F(ParserStore, MinusFirstEndsTheReportMinusAfterASpaceIsAValue) {
    Tokens first = record("1", "04.03.12");
    first[0] = "2012-03-04"; // hyphens inside a value
    first[5] = " -5";        // a negative number after a space
    EXPECT_EQ(parse(kHeader + first + Tokens{"-5"} + record("2", "05.03.12")), 0);
    auto expected = row("1", "2012-03-04");
    expected[0] = "2012-03-04";
    // Column 7 holds place 5. The leading space that kept "-5" from being a marker is gone in the
    // stored value.
    expected[7] = "-5";
    EXPECT_EQ(stored_rows(), Rows{expected});
}

TEST_F(ParserStore, AStoredRecordIsSkippedAndTheNewOneExportedOnce) {
    EXPECT_EQ(parse(kHeader + record("1", "04.03.12")), 0);
    // Clears the first parse's export, so the check below counts just what the second parse
    // writes.
    remove_exports();
    EXPECT_EQ(parse(kHeader + record("1", "04.03.12") + record("2", "05.03.12") + Tokens{"o"}), 0);
    EXPECT_EQ(stored_rows(), (Rows{row("1", "2012-03-04"), row("2", "2012-03-05")}));
    expect_export_of("2012-03-05");
    EXPECT_EQ(log(), "");
}

TEST_F(ParserStore, NothingNewMeansNoExport) {
    const Tokens report = kHeader + record("1", "04.03.12") + record("2", "05.03.12");
    EXPECT_EQ(parse(report), 0);
    remove_exports();
    EXPECT_EQ(parse(report), 0);
    EXPECT_EQ(stored_dates(), (std::vector<std::string>{"2012-03-04", "2012-03-05"}));
    expect_no_export();
    EXPECT_EQ(log(), "");
}

TEST_F(ParserStore, FailedChecksSkipRecordsAndTheResultStaysZero) {
    db_stop();
    // The result is kept and checked after db_start(), because stored_rows() needs the server
    // running again.
    const int result = parse(kHeader + record("1", "04.03.12") + record("2", "05.03.12"));
    db_start();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(stored_rows().empty());
    expect_no_export();
    const std::string text = log();
    std::size_t lines = 0;
    for (std::size_t at = text.find("|> Read >Failed to connect to MySQL: Error: ");
         at != std::string::npos;
         at = text.find("|> Read >Failed to connect to MySQL: Error: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2U) << text;
}

TEST_F(ParserStore, AFailedInsertStopsTheParseWithoutExport) {
    // The table itself refuses the second record, after its duplicate check has passed.
    db_exec("ALTER TABLE measurement ADD CONSTRAINT parser_test_refuse "
            "CHECK (filter <> 'FREFUSED')");
    const int result = parse(kHeader + record("1", "04.03.12") + record("REFUSED", "05.03.12") +
                             record("3", "06.03.12") + Tokens{"ok"});
    // The constraint goes before any check, since a failed ASSERT leaves the test at once and
    // would leave the table refusing rows for later tests.
    db_exec("ALTER TABLE measurement DROP CONSTRAINT parser_test_refuse");
    EXPECT_EQ(result, -1);
    // The first record stays stored although the parse fails, and the third is not tried. Even
    // with one new record in the table, a failed parse exports nothing.
    EXPECT_EQ(stored_dates(), std::vector<std::string>{"2012-03-04"});
    expect_no_export();
    const std::string text = log();
    const auto write_line = text.find("|> Write >Failed to add records: Error: ");
    const auto execute_line = text.find("|> Error execute: Database insert\n");
    ASSERT_NE(write_line, std::string::npos) << text;
    ASSERT_NE(execute_line, std::string::npos) << text;
    EXPECT_LT(write_line, execute_line);
    EXPECT_EQ(text.find("Parser"), std::string::npos) << "the run sequence writes that line";
}

TEST_F(ParserStore, ARecordNeverCarriesAnotherRecordsDate) {
    // Stop dates that cannot be rebuilt are stored as they came, never as the date before.
    EXPECT_EQ(parse(kHeader + record("1", "04.03.12") + record("2", "   ") + record("3", " 7") +
                    record("4", "4.03.1")),
              0);
    // Three spaces become an empty date, " 7" loses its space, and "4.03.1" is too short to
    // rearrange. The export must show the last record stored, even though its date text is no real
    // date.
    EXPECT_EQ(stored_dates(), (std::vector<std::string>{"2012-03-04", "", "7", "4.03.1"}));
    expect_export_of("4.03.1");
}

TEST_F(ParserStore, AFullReplyStoresEveryRecord) {
    // As long a reply as the capture keeps: records until the text is nearly 1999 characters.
    Tokens tokens = kHeader;
    std::vector<std::string> expected;
    // The trial record has two-digit tags like the real ones, so its size predicts the next step.
    // The header takes 38 characters and each record 79, so 24 records make 1934, and a 25th would
    // reach 2013 and ends the loop. Days thus stay within January.
    for (int day = 1; reply(tokens + record("00", "01.01.12")).size() < 1990; ++day) {
        const std::string dd = (day < 10 ? "0" : "") + std::to_string(day);
        tokens = tokens + record(dd, dd + ".01.12");
        expected.push_back("2012-01-" + dd);
    }
    ASSERT_GE(expected.size(), 10U);
    // The text ends with a separator, so the added "o" is a token of its own and does not join the
    // last stop date.
    std::string text = reply(tokens).substr(0, 1998) + "o";
    EXPECT_EQ(Data_parser(text.data()), 0);
    EXPECT_EQ(stored_dates(), expected);
    expect_export_of(expected.back());
}

} // namespace
