/*
 * Checks how port.cfg text becomes run settings. Each test writes its text to a temporary file,
 * resets the shared settings, reads the file and compares the fields, so what a line leaves alone
 * shows up as a default or as the value of an earlier line. The last test uses the reporting
 * reader to see why a line set nothing.
 */
#include "settings.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// The result refers to the shared settings, not to a copy: another call resets them and changes
// what an earlier reference shows. A failed read is noted by EXPECT and the caller still gets the
// settings.
const RunSettings& read_cfg(const std::string& content) {
    TempDir dir;
    const std::string path = dir.file("port.cfg");
    write_file(path, content);
    reset_settings();
    EXPECT_EQ(ReadParms(path.c_str()), 0);
    return run_settings();
}

// Key numbers start at 1 and follow this order. Matching is exact: another case, a trailing blank
// or a shortened name gives -1.
TEST(KeyFromString, KnowsEveryKeyInOrderAndNothingElse) {
    const char* keys[] = {"COMPORT",    "SPEEDRATE",  "PARITY_BIT",  "DATABITS",    "STOP_BIT",
                          "SAVEDATA",   "SENDDATA",   "FILENAME",    "FILEEXTEND",  "LOGFILENAME",
                          "LOGPATH",    "SERVER_IP",  "SERVER_USER", "SERVER_PATH", "LOCAL_USER",
                          "LOCAL_PASS", "LOCAL_BASE", "LOCAL_TABS"};
    // The bound is the length of the list above and must grow with it.
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(keyfromstring(keys[i]), i + 1) << keys[i];
    }
    for (const char* other : {"comport", "COMPORT ", "", "COMPORT=", "LOCAL_TAB", "Comport"}) {
        EXPECT_EQ(keyfromstring(other), -1) << '"' << other << '"';
    }
}

// One port.cfg text with the two settings it should leave behind. An unset com_port is 0, the same
// as after COMPORT = 1, so the cases use other numbers to show that a line took effect.
struct CfgCase {
    const char* name;
    std::string content;
    std::string log_path; // expected log_path afterwards
    int com_port;         // expected com_port afterwards
};

// GoogleTest finds this through the type's namespace and prints the name in place of the object's
// raw bytes.
void PrintTo(const CfgCase& c, std::ostream* os) {
    *os << c.name;
}

class CfgLines : public ::testing::TestWithParam<CfgCase> {};

// Both fields are checked in every case, so a line that sets one is also shown to leave the other
// alone.
TEST_P(CfgLines, SetOrLeave) {
    const auto& c = GetParam();
    const RunSettings& s = read_cfg(c.content);
    EXPECT_EQ(s.log_path.view(), c.log_path);
    EXPECT_EQ(s.com_port, c.com_port);
}

// The port is stored one lower than written: 2 gives 1, 0 gives -1, -3 gives -4, and text reads as
// 0 and gives -1. White space is needed before the equals sign but not after it, since the key
// runs up to the first white space. The case names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ReadParms, CfgLines,
    ::testing::Values(
        CfgCase{"empty_file", "", "", 0}, CfgCase{"plain", "LOGPATH = /tmp\n", "/tmp", 0},
        CfgCase{"no_final_newline", "LOGPATH = /tmp", "/tmp", 0},
        CfgCase{"comment", "#LOGPATH = /tmp\n", "", 0},
        CfgCase{"comment_with_blank_after_hash", "# COMPORT = 2\n", "", 0},
        CfgCase{"blanks_before_hash_set_nothing", "  #LOGPATH = /tmp\n", "", 0},
        CfgCase{"blanks_before_key", "   COMPORT = 2\n", "", 1},
        CfgCase{"tab_separated", "LOGPATH\t=\t/tmp\n", "/tmp", 0},
        CfgCase{"crlf", "LOGPATH = /tmp\r\nCOMPORT = 2\r\n", "/tmp", 1},
        CfgCase{"lower_case_key", "comport = 2\nlogpath = /tmp\n", "", 0},
        CfgCase{"no_blank_before_equals", "LOGPATH=/tmp\n", "", 0},
        CfgCase{"no_blank_before_equals_blank_after", "LOGPATH= /tmp\n", "", 0},
        CfgCase{"no_blank_after_equals", "LOGPATH =/tmp\n", "/tmp", 0},
        CfgCase{"value_ends_at_white_space", "LOGPATH = /data/out files\n", "/data/out", 0},
        CfgCase{"trailing_remark", "COMPORT = 2 # the second port\n", "", 1},
        CfgCase{"last_valid_line_wins", "LOGPATH = /var/log\nLOGPATH = /tmp\n", "/tmp", 0},
        CfgCase{"no_equals_keeps_earlier", "COMPORT = 2\nCOMPORT 1\n", "", 1},
        CfgCase{"no_value_keeps_earlier", "COMPORT = 2\nCOMPORT =\nCOMPORT = \n", "", 1},
        CfgCase{"unknown_key", "PORT = 2\n", "", 0},
        CfgCase{"comport_zero", "COMPORT = 0\n", "", -1},
        CfgCase{"comport_text", "COMPORT = x\n", "", -1},
        CfgCase{"comport_negative", "COMPORT = -3\n", "", -4},
        CfgCase{"comport_plus_sign", "COMPORT = +2\n", "", 1},
        CfgCase{"blank_lines_and_spaces", "\n   \n\t\nCOMPORT = 2\n", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Digits count up to the first other character, and a value without leading digits gives 0 instead
// of keeping the earlier setting.
TEST(ReadParms, NumbersReadLikeAtoi) {
    const RunSettings& s = read_cfg("SPEEDRATE = 9600baud\nPARITY_BIT = -5\nDATABITS = 7x\n"
                                    "STOP_BIT = two\n");
    EXPECT_EQ(s.com_speed, 9600);
    EXPECT_EQ(s.parity_bit, -5);
    EXPECT_EQ(s.data_bit, 7);
    EXPECT_EQ(s.stop_bit, 0);
}

// COMPORT is the delicate one: its value is already at INT_MIN when one is taken off, and it must
// stay there, not wrap round to a large positive port.
TEST(ReadParms, HugeNumbersSaturateInsteadOfOverflowing) {
    const RunSettings& s = read_cfg("SPEEDRATE = 99999999999999999999\nPARITY_BIT = "
                                    "-99999999999999999999\nCOMPORT = -99999999999999\n");
    EXPECT_EQ(s.com_speed, INT_MAX);
    EXPECT_EQ(s.parity_bit, INT_MIN);
    EXPECT_EQ(s.com_port, INT_MIN);
}

// The password value holds a hash and both kinds of quotes, which must come through unchanged: a
// hash starts a comment only at the beginning of a line.
TEST(ReadParms, EveryKeyLandsInItsSetting) {
    const RunSettings& s = read_cfg("COMPORT = 2\nSPEEDRATE = 2400\nPARITY_BIT = 1\n"
                                    "DATABITS = 7\nSTOP_BIT = 2\nSAVEDATA = /data/out\n"
                                    "SENDDATA = /data/send\nFILENAME = site\nFILEEXTEND = xml\n"
                                    "LOGFILENAME = events.log\nLOGPATH = /var/log\n"
                                    "SERVER_IP = 10.0.0.1\nSERVER_USER = ftp\n"
                                    "SERVER_PATH = /in\nLOCAL_USER = collector\n"
                                    "LOCAL_PASS = s3cr#t'\"\nLOCAL_BASE = plant\n"
                                    "LOCAL_TABS = measurement\n");
    EXPECT_EQ(s.com_port, 1);
    EXPECT_EQ(s.com_speed, 2400);
    EXPECT_EQ(s.parity_bit, 1);
    EXPECT_EQ(s.data_bit, 7);
    EXPECT_EQ(s.stop_bit, 2);
    EXPECT_EQ(s.save_data.view(), "/data/out");
    EXPECT_EQ(s.send_data.view(), "/data/send");
    EXPECT_EQ(s.file_name.view(), "site");
    EXPECT_EQ(s.file_ext.view(), "xml");
    EXPECT_EQ(s.log_file_name.view(), "events.log");
    EXPECT_EQ(s.log_path.view(), "/var/log");
    EXPECT_EQ(s.server_ip.view(), "10.0.0.1");
    EXPECT_EQ(s.server_login_user.view(), "ftp");
    EXPECT_EQ(s.server_sended_path.view(), "/in");
    EXPECT_EQ(s.local_db_user.view(), "collector");
    EXPECT_EQ(s.local_db_pass.view(), "s3cr#t'\"");
    EXPECT_EQ(s.local_db_name.view(), "plant");
    EXPECT_EQ(s.local_db_table.view(), "measurement");
}

// Each limit is tried from both sides: 19 characters fit LOGPATH and 20 do not, 31 fit SAVEDATA
// and 32 do not. FILENAME has no earlier value, so it stays empty. The long COMPORT is refused for
// its length although its value is just 1; accepting it would give com_port 0.
TEST(ReadParms, ValuesThatDoNotFitAreRefusedAndKeepTheEarlierValue) {
    const std::string v19(19, 'a');
    const std::string v20(20, 'b');
    const std::string v31(31, 'c');
    const std::string v32(32, 'd');
    const RunSettings& s = read_cfg(
        "LOGPATH = " + v19 + "\nLOGPATH = " + v20 + "\n" + "SAVEDATA = " + v31 +
        "\nSAVEDATA = " + v32 + "\n" + "FILEEXTEND = xml\nFILEEXTEND = xmlxx\n" +
        "FILENAME = " + v32 + "\n" + "COMPORT = 2\nCOMPORT = 0000000000000000000000000000000001\n");
    EXPECT_EQ(s.log_path.view(), v19);
    EXPECT_EQ(s.save_data.view(), v31);
    EXPECT_EQ(s.file_ext.view(), "xml");
    EXPECT_EQ(s.file_name.view(), "");
    EXPECT_EQ(s.com_port, 1);
}

// The second key begins with a real key name, so matching by prefix or reading on in the middle of
// the key could wrongly set log_path.
TEST(ReadParms, OverLongKeySetsNothing) {
    const RunSettings& s =
        read_cfg(std::string(40, 'K') + " = 1\nLOGPATH" + std::string(30, 'X') + " = /tmp\n");
    EXPECT_EQ(s.log_path.view(), "");
}

TEST(ReadParms, LongLinesAreReadInPiecesOf255) {
    // The first piece is a comment; the second piece starts right after character 255.
    std::string line = "#" + std::string(254, 'x') + "LOGPATH = /tmp\n";
    // The hash and 254 letters fill the first piece exactly. The rest is read as a line of its
    // own, so the tail of a long comment can set a value.
    const RunSettings& s = read_cfg(line);
    EXPECT_EQ(s.log_path.view(), "/tmp");
}

TEST(ReadParms, ZeroByteEndsTheLineForTheReader) {
    // The length is given because the string would otherwise end at the zero byte. It counts all
    // 32 characters, zero byte and both newlines included, and must follow any change to the text.
    const RunSettings& s = read_cfg(std::string("LOGPATH = /tmp\0junk\nCOMPORT = 2\n", 32));
    EXPECT_EQ(s.log_path.view(), "/tmp");
    EXPECT_EQ(s.com_port, 1);
}

// There is no reset between the two reads, so the value from the first shows that the failed one
// left the settings alone.
TEST(ReadParms, MissingFileFailsAndChangesNothing) {
    read_cfg("LOGPATH = /tmp\n");
    TempDir dir;
    EXPECT_EQ(ReadParms(dir.file("absent.cfg").c_str()), -1);
    EXPECT_EQ(run_settings().log_path.view(), "/tmp");
}

TEST(ReadParmsReport, TellsWhyEachLineSetsNothing) {
    TempDir dir;
    const std::string path = dir.file("port.cfg");
    // One line for each expected kind, in the same order. Without blanks, LOGPATH=/tmp is one
    // token with no equals sign after it. The 32 letters exceed the limit for any token, while
    // "toolong" passes that limit and only exceeds the room for FILEEXTEND.
    write_file(path, "#c\n\nLOGPATH=/tmp\nLOGPATH =\nlogpath = /tmp\nLOGPATH = " +
                         std::string(32, 'a') + "\nFILEEXTEND = toolong\nCOMPORT = 2\n");
    std::vector<CfgLineKind> kinds;
    reset_settings();
    ASSERT_EQ(
        ReadParmsReport(path.c_str(), [&](const CfgLineReport& r) { kinds.push_back(r.kind); }), 0);
    const std::vector<CfgLineKind> expected = {
        CfgLineKind::comment,        CfgLineKind::no_key,      CfgLineKind::no_equals,
        CfgLineKind::no_value,       CfgLineKind::unknown_key, CfgLineKind::token_too_long,
        CfgLineKind::value_too_long, CfgLineKind::set};
    EXPECT_EQ(kinds, expected);
}

} // namespace
