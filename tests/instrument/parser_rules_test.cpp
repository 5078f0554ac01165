// Normalisation steps of the report parser, and replies cut at every length. No database
// server runs here: the store's connections go to a socket that does not exist, so every
// complete record is one failed duplicate check (a logged line, the record skipped).
#include "parser.hpp"

#include "settings.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct RuleCase {
    const char* in;
    const char* out;
};

using Rule = WorkText (*)(std::string_view);

void expect_rule(Rule rule, const char* name, std::initializer_list<RuleCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(rule(c.in).view(), c.out) << name << "(\"" << c.in << "\")";
    }
}

TEST(RuleU, CutsTheFlowUnit) {
    expect_rule(rule_u, "rule_u",
                {
                    {"12.5m3/h", "12.5"},
                    {"12.5 m3/h", "12.5 "},
                    {"m3/h", ""},
                    {"7.5", "7.5"},
                    {"", ""},
                    {"12.5m3/hx", "12.5"},  // everything from the "m" goes
                    {"1m2m3/h", "1m2"},     // the first "m" that has ?/h after it
                    {"12.5m3/", "12.5m3/"}, // no "h": unchanged
                    {"12.5m/h", "12.5m/h"}, // the "/" must be two places after the "m"
                    {"12.5M3/h", "12.5M3/h"},
                    {"5mx/h", "5"}, // any one character between "m" and "/"
                });
}

TEST(RuleZ, OneLeadingSpaceBecomesZero) {
    expect_rule(rule_z, "rule_z",
                {
                    {" 5", "05"},
                    {"  5", "0 5"},
                    {"5", "5"},
                    {"", ""},
                    {" ", "0"},
                    {"5 ", "5 "},
                    {"\t5", "\t5"},
                });
}

TEST(StripLeadingSpaces, SpacesOnlyAtTheStart) {
    for (const RuleCase c : std::initializer_list<RuleCase>{{"  12", "12"},
                                                            {"12", "12"},
                                                            {"   ", ""},
                                                            {"", ""},
                                                            {" 1 2 ", "1 2 "},
                                                            {"\t 1", "\t 1"}}) {
        EXPECT_EQ(strip_leading_spaces(c.in), c.out) << '"' << c.in << '"';
    }
}

TEST(RuleD, MapsDurationLettersEverywhere) {
    expect_rule(rule_d, "rule_d",
                {
                    {"23h59min", "23:59:00"},
                    {"1h05min", "1:05:00"},
                    {"min", ":00"},
                    {"2h", "2:"},
                    {"", ""},
                    {"12:30", "12:30"},
                    {"HMIN", "HMIN"}, // upper case is not a duration letter
                    {"nimh", "00::"}, // each character mapped once, from its own value
                });
}

TEST(RuleS, AppendsSecondsWhateverIsThere) {
    expect_rule(rule_s, "rule_s",
                {
                    {"12:34", "12:34:00"},
                    {"12:34:56", "12:34:56:00"},
                    {"", ":00"},
                    {"x", "x:00"},
                });
    const std::string full(kWorkMax, '9');
    EXPECT_EQ(rule_s(full).view(), full) << "a full work copy has no room left";
}

TEST(RuleR, RearrangesTheStopDate) {
    expect_rule(rule_r, "rule_r",
                {
                    {"04.03.12", "2012-03-04"},
                    {"4.03.12", "2012-03-04"},
                    {"04.03.2012", "2020-03-04"},
                    {"31.12.99", "2099-12-31"},
                    {"04/03/12", "2012-03-04"}, // separators are not looked at
                    {"ab.cd.ef", "20ef-cd-ab"}, // neither are digits
                    {"4.03.12 extra", "2012-03-04"},
                    // Too short for the picks: kept as it is, nothing read past the end.
                    {"", ""},
                    {"4", "4"},
                    {"04", "04"},
                    {"04.03.1", "04.03.1"},
                    {"4.03.1", "4.03.1"},
                    {"4.", "4."},
                });
}

TEST(NormaliseValue, CommonStepsThenTheRuleOfThePlace) {
    struct Case {
        int position;
        const char* token;
        const char* field;
    };
    const Case cases[] = {
        {0, "  F12", "F12"},
        {0, "   ", ""},
        {0, "F 1 ", "F 1 "},
        {1, " 12.5m3/h", "12.5"},
        {1, "  m3/h", ""},
        {2, " -5", "-5"}, // a minus after a space is a value
        {4, " 5", "05"},
        {4, "  5", "0 5"},
        {4, "5", "5"},
        {9, " 23h59min", "23:59:00"},
        {10, "  12:34", "12:34:00"},
        {10, "", ":00"},
        {11, "  31.12.99", "2099-12-31"},
        {11, " 4.03.12", "2012-03-04"},
        {11, "  4", "4"},
        {11, " ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalise_value(c.position, c.token).view(), c.field)
            << "position " << c.position << " \"" << c.token << '"';
    }
}

TEST(NormaliseValue, CutsLongValuesToTheirWidths) {
    const std::string digits = "1234567890123456789012345"; // 25 characters
    EXPECT_EQ(normalise_value(0, digits).view(), digits.substr(0, 19));
    // The ":00" of a stop time longer than 16 characters does not fit whole.
    EXPECT_EQ(normalise_value(10, digits.substr(0, 17)).view(), digits.substr(0, 17) + ":0");
    EXPECT_EQ(normalise_value(10, digits.substr(0, 16)).view(), digits.substr(0, 16) + ":00");
    // A token is cut to 99 characters before its rule looks at it: a unit behind place 99
    // is not seen, but a date is still rebuilt from its first places.
    const std::string padded = std::string(91, ' ') + "12.5m3/h"; // 99 characters
    EXPECT_EQ(normalise_value(1, padded).view(), "12.5");
    const std::string beyond = std::string(92, ' ') + "12.5m3/h";
    EXPECT_EQ(normalise_value(1, beyond).view(), "12.5m3/");
    EXPECT_EQ(normalise_value(11, "04.03.12" + std::string(200, 'x')).view(), "2012-03-04");
    // Spaces beyond the work copy are never reached: the value is empty.
    EXPECT_EQ(normalise_value(0, std::string(100, ' ') + "7").view(), "");
}

TEST(EndMarker, MinusFirstOrLowercaseOAnywhere) {
    for (const char* marker : {"o", "ok", "-", "-5", "12o", "--", "end of report", "x\to"}) {
        EXPECT_TRUE(is_end_marker(marker)) << '"' << marker << '"';
    }
    for (const char* value : {" -5", "5-", "2012-03-04", "O", "OK", "12.5", ""}) {
        EXPECT_FALSE(is_end_marker(value)) << '"' << value << '"';
    }
}

// Tokens of a sample reply and where each one starts in the joined text.
struct Sample {
    std::string text;
    std::vector<std::size_t> starts;
    std::vector<std::size_t> ends; // one past each token's last character
};

Sample sample_reply() {
    const std::vector<std::string> tokens = {
        "e",    "REPORT",   "UNIT 7",   "2012",   "HEADER",                    // header
        "F1",   "12.5m3/h", "100",      "200",    " 5",        "21.5", "22.0", // record 1
        "23.0", "1013",     "23h59min", "12:34",  "04.03.12",  "F2",   "7.5 m3/h", "101",
        "201",  "  6",      "21.6",     "22.1", // record 2
        "23.1", "1014",     "1h05min",  " 13:45", "  5.03.12", "F3",   "8",        "ok"};
    const char* separators[] = {"\r\n", ";", ";;", "\n"};
    Sample s;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        s.text += separators[i % 4];
        s.starts.push_back(s.text.size());
        s.text += tokens[i];
        s.ends.push_back(s.text.size());
    }
    s.text += "\r\n";
    return s;
}

std::size_t count_lines(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class ParserWithoutServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Read before the client library's first use: the local connection then finds no server.
        ::setenv("MYSQL_UNIX_PORT", "/nonexistent/parser-test.sock", 1);
    }

    void SetUp() override {
        const std::string cfg = dir_.file("port.cfg");
        write_file(cfg, "LOGPATH = " + dir_.path() + "\nLOGFILENAME = log\n" +
                            "LOCAL_USER = nobody\nLOCAL_PASS = none\nLOCAL_BASE = none\n" +
                            "SAVEDATA = " + dir_.file("save") + "\nSENDDATA = " +
                            dir_.file("send") + "\nFILENAME = x\nFILEEXTEND = xml\n");
        reset_settings();
        ASSERT_EQ(ReadParms(cfg.c_str()), 0);
    }

    std::string log() const { return read_file(dir_.file("log")); }
    void clear_log() const { write_file(dir_.file("log"), ""); }

    TempDir dir_;
};

TEST_F(ParserWithoutServer, EveryCutOfAReplyEndsWithADefinedResult) {
    const Sample s = sample_reply();
    const std::size_t last_of_first = s.ends[kHeaderTokens + 11];
    const std::size_t last_of_second = s.ends[kHeaderTokens + 23];
    for (std::size_t len = 0; len <= s.text.size(); ++len) {
        clear_log();
        std::string cut = s.text.substr(0, len);
        ASSERT_EQ(Data_parser(cut.data()), 0) << "cut at " << len;
        // A record is complete once a delimiter has ended its stop date: a date that runs to
        // the end of a reply without an end marker may be cut short.
        const std::size_t complete = (len > last_of_first ? 1U : 0U) + (len > last_of_second);
        EXPECT_EQ(count_lines(log(), "Read >Failed to connect to MySQL"), complete)
            << "cut at " << len;
    }
}

TEST_F(ParserWithoutServer, OddTextsEndWithZero) {
    const std::string odd[] = {"",
                               ";;;;;;;;;;",
                               "\r\n\r\n",
                               "o",
                               "-",
                               std::string(1999, ';'),
                               std::string(1999, 'x'),
                               std::string(1999, ' '),
                               "a;b;c;d;e;" + std::string(1990, ' ')};
    for (std::string text : odd) {
        EXPECT_EQ(Data_parser(text.data()), 0) << text.substr(0, 20);
    }
    EXPECT_EQ(Data_parser(nullptr), 0);
    EXPECT_EQ(count_lines(log(), "Read"), 0U);
}

TEST_F(ParserWithoutServer, LeavesTheReplyUnchanged) {
    const Sample s = sample_reply();
    std::string text = s.text;
    Data_parser(text.data());
    EXPECT_EQ(text, s.text);
}

} // namespace
