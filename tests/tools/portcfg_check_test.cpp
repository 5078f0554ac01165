/*
 * Tests the port.cfg checker at three levels: the library calls portcfg_check and portcfg_report,
 * the single function listed_speed, and the built program with its exit statuses. The library
 * tests write a configuration into a fresh folder, let portcfg_check fill a CfgCheck, then search
 * the report made from it or the findings inside it. Most of the report wording is covered by one
 * table of cases, which lists texts that must and must not appear. Expected texts carry "@" for
 * the folder, so they go through the same substitution as the configuration before they are
 * compared.
 */
#include "portcfg_check.hpp"
#include "portcfg_check_command.hpp"

#include "process.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Holds a "#" in the middle and no "@": the first could be taken for the start of a comment, the
// second would be replaced by fill().
constexpr const char* kPassword = "Pw0rd#x";

// A configuration that gives no warning; "@" stands for the test's folder.
std::string clean_cfg() {
    return "# collector settings\n"
           "COMPORT = 1\n"
           "SPEEDRATE = 9600\n"
           "PARITY_BIT = 0\n"
           "DATABITS = 8\n"
           "STOP_BIT = 1\n"
           "SAVEDATA = @/out\n"
           "SENDDATA = @/send\n"
           "FILENAME = site\n"
           "FILEEXTEND = xml\n"
           "LOGFILENAME = run.log\n"
           "LOGPATH = @/log\n"
           "LOCAL_USER = collector\n"
           "LOCAL_PASS = " +
           std::string(kPassword) +
           "\n"
           "LOCAL_BASE = collector\n"
           "LOCAL_TABS = measurement\n";
}

// Puts `dir` in place of each "@": with the folder /tmp/t1, "SAVEDATA = @/out" becomes "SAVEDATA =
// /tmp/t1/out". Text without "@" comes back unchanged.
std::string fill(std::string text, const std::string& dir) {
    // The search goes on behind the inserted path, not at its start, so an "@" within the folder's
    // own name is not replaced again and the loop ends.
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) {
        text.replace(at, 1, dir);
    }
    return text;
}

// A folder with out/, send/ and log/ and a port.cfg written from `content`.
struct CfgFolder {
    // Declared before `cfg` because members are initialised in this order and `cfg` gets its path
    // from `dir`.
    TempDir dir;
    std::string cfg;

    explicit CfgFolder(const std::string& content) : cfg(dir.file("port.cfg")) {
        // The three folders exist before a check runs, so a finding about a folder comes from what
        // the test itself changed. A constructor cannot hold ASSERT_EQ, which returns from the
        // function, so a failed mkdir is recorded and the test goes on.
        for (const char* sub : {"out", "send", "log"}) {
            EXPECT_EQ(::mkdir(dir.file(sub).c_str(), 0755), 0);
        }
        write_file(cfg, fill(content, dir.path()));
    }
};

// One row of the table. A row passes when the result matches, all `present` texts are found and no
// `absent` text is; the order of the texts in the report is not tested.
struct CheckCase {
    // Shown by PrintTo when the parameter is printed; it is not part of the generated test name.
    const char* name;
    std::string content;              // "@" is the folder of the file
    int result;                       // expected result
    std::vector<std::string> present; // texts the report holds ("@" as above)
    std::vector<std::string> absent;  // texts it must not hold
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CheckCase. Without it a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// Empty, as the test body builds its own folder and CfgCheck; cases therefore share no state and
// can run in any order.
class PortCfgCheck : public ::testing::TestWithParam<CheckCase> {};

// Runs once for each row. The checks are all EXPECT, so one run lists every missing and every
// unexpected text together with the whole report.
TEST_P(PortCfgCheck, ReportsWhatRunWillUseAndWarns) {
    const auto& c = GetParam();
    CfgFolder folder(c.content);
    CfgCheck check;
    EXPECT_EQ(portcfg_check(folder.cfg, check), c.result);
    // The report is made from what portcfg_check left in `check`, so the check has to come first.
    const std::string out = portcfg_report(check);
    for (const auto& text : c.present) {
        EXPECT_NE(out.find(fill(text, folder.dir.path())), std::string::npos)
            << "missing: " << text << "\n"
            << out;
    }
    // An empty list tests nothing here, as in the rows where warnings are expected and no text is
    // ruled out.
    for (const auto& text : c.absent) {
        EXPECT_EQ(out.find(fill(text, folder.dir.path())), std::string::npos)
            << "unexpected: " << text << "\n"
            << out;
    }
    // Holds for every row, whatever its `absent` list says, so a new case is tested for a shown
    // password without asking for it.
    EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
    // The part before the "#" is searched on its own: a report that cut the value there would show
    // "Pw0rd" and still get past the search for the full password.
    EXPECT_EQ(out.find("Pw0rd"), std::string::npos) << out;
}

// Later lines win, so a row overrides a setting by appending it to clean_cfg(); a line that sets
// nothing leaves the earlier value in force, as LOGPATH=/tmp leaves @/log. The lengths are
// counted: "/a/folder/name/of/21c" has 21 characters against 19 allowed, "/data/" with 26 more has
// 32 against 31, the password's 7 and 22 more make 29. In the last row "# " and 253 dashes fill
// 255 characters, so COMPORT opens piece 2. Generated test names end in the row's index, so a row
// put in the middle renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(
    Files, PortCfgCheck,
    ::testing::Values(
        CheckCase{"clean",
                  clean_cfg(),
                  kCheckClean,
                  {"COMPORT     = 1", "/dev/ttyM0", "9600 bit/s", "no parity", "8 data bits",
                   "1 stop bit", "SAVEDATA    = @/out", "LOCAL_PASS  = ********", "(line 14)",
                   "export file: @/out/site_YYYY-MM-DD.xml", "event log: @/log/run.log",
                   "no warnings"},
                  {"warning:"}},
        CheckCase{"second_port_and_framing",
                  clean_cfg() + "COMPORT = 2\nPARITY_BIT = 1\nDATABITS = 7\nSTOP_BIT = 2 # two\n",
                  kCheckClean,
                  {"port index 1, /dev/ttyM1", "odd parity, input parity check on", "7 data bits",
                   "2 stop bits",
                   "note: COMPORT is set on several lines; line 17 wins over line 2"},
                  {"warning:"}},
        CheckCase{"parity_codes_that_set_stop_bits",
                  clean_cfg() + "PARITY_BIT = 4\nSTOP_BIT = 7\n",
                  kCheckWarned,
                  {"no parity, 2 stop bits, no input parity check",
                   "not 1 or 2: 2 stop bits from PARITY_BIT 4", "STOP_BIT 7 is not 1 or 2"},
                  {}},
        CheckCase{
            "stop_code_decides_after_parity_code",
            clean_cfg() + "PARITY_BIT = 3\nSTOP_BIT = 2\n",
            kCheckClean,
            {"PARITY_BIT  = 3" + std::string(27, ' ') + "(line 17)    no parity\n", "2 stop bits"},
            {"1 stop bit", "warning:"}},
        CheckCase{"no_blank_before_equals",
                  clean_cfg() + "LOGPATH=/tmp\nSAVEDATA= /tmp\n",
                  kCheckWarned,
                  {"line 17 \"LOGPATH=/tmp\" sets nothing: no blank between the key and \"=\"",
                   "write LOGPATH = /tmp", "line 18 \"SAVEDATA= /tmp\" sets nothing",
                   "LOGPATH     = @/log", "2 warnings"},
                  {}},
        CheckCase{"case_and_unknown_keys",
                  clean_cfg() + "comport = 2\nCOLOUR = red\n",
                  kCheckWarned,
                  {"line 17 \"comport = 2\" sets nothing: unknown key \"comport\"; keys are "
                   "case-sensitive, write COMPORT",
                   "line 18 \"COLOUR = red\" sets nothing: unknown key \"COLOUR\"\n", "/dev/ttyM0"},
                  {}},
        CheckCase{"no_equals_no_value_hash_after_blanks",
                  clean_cfg() + "COMPORT 2\nCOMPORT =\n  # COMPORT = 2\n\t#LOGPATH = /tmp\n\n",
                  kCheckWarned,
                  {"line 17 \"COMPORT 2\" sets nothing: no \"=\" after the key",
                   "line 18 \"COMPORT =\" sets nothing: no value after \"=\"",
                   "line 19 \"  # COMPORT = 2\" sets nothing: a \"#\" after blanks does not make "
                   "a comment",
                   "line 20 \"\\x09#LOGPATH = /tmp\" sets nothing: a \"#\" after blanks",
                   "4 warnings"},
                  {"line 21", "line 1 "}},
        CheckCase{"too_long",
                  clean_cfg() + "LOGPATH = /a/folder/name/of/21c\n" + "SAVEDATA = /data/" +
                      std::string(26, 'x') + "\n" + "FILEEXTEND = xhtml\n" + "LOCAL_PASS = " +
                      kPassword + "0123456789abcdefghijkl\n" + std::string(40, 'K') + " = 1\n",
                  kCheckWarned,
                  {"line 17 sets nothing: the value of LOGPATH is 21 characters long, LOGPATH "
                   "holds at most 19",
                   "line 18 sets nothing: the value of SAVEDATA is 32 characters long, the "
                   "reader takes at most 31",
                   "line 19 sets nothing: the value of FILEEXTEND is 5 characters long, "
                   "FILEEXTEND holds at most 4",
                   "line 20 sets nothing: the value of LOCAL_PASS is 29 characters long",
                   "line 21 sets nothing: the key is 40 characters long", "5 warnings"},
                  {}},
        CheckCase{"password_lines_stay_hidden",
                  clean_cfg() + "LOCAL_PASS=" + kPassword + "\nlocal_pass = " + kPassword +
                      "\nLOCAL_PASS = " + kPassword + " and more\nLOCALPASS = " + kPassword +
                      "\n  #LOCAL_PASS = " + kPassword + "\n",
                  kCheckWarned,
                  {"line 17 (text hidden: it may hold the password) sets nothing: no blank "
                   "between the key and \"=\", so the key is read as \"LOCAL_PASS=...\"",
                   "line 18 (text hidden: it may hold the password) sets nothing: unknown key "
                   "\"local_pass\"; keys are case-sensitive, write LOCAL_PASS",
                   "line 20 (text hidden: it may hold the password) sets nothing: unknown key "
                   "\"LOCALPASS\"",
                   "line 21 (text hidden: it may hold the password) sets nothing: a \"#\" after "
                   "blanks",
                   "line 19: the value of LOCAL_PASS ends at the first blank; the rest of the "
                   "line is ignored"},
                  {}},
        CheckCase{"ports_outside_one_and_two",
                  clean_cfg() + "COMPORT = 3\n",
                  kCheckWarned,
                  {"COMPORT 3 is not 1 or 2", "no such port"},
                  {}},
        CheckCase{"port_without_digits",
                  clean_cfg() + "COMPORT = x\n",
                  kCheckWarned,
                  {"COMPORT value \"x\" does not begin with digits: it reads as 0",
                   "COMPORT 0 is not 1 or 2"},
                  {}},
        CheckCase{"speed_rounded_up",
                  clean_cfg() + "SPEEDRATE = 9601\n",
                  kCheckWarned,
                  {"SPEEDRATE 9601 is not a listed speed: the line rounds it up to 19200 bit/s",
                   "line runs at 19200 bit/s"},
                  {}},
        CheckCase{"speed_negative",
                  clean_cfg() + "SPEEDRATE = -5\n",
                  kCheckWarned,
                  {"SPEEDRATE -5 is not a listed speed: the line runs at the highest one, "
                   "921600 bit/s"},
                  {}},
        CheckCase{"speed_with_unit_and_huge_number",
                  clean_cfg() + "SPEEDRATE = 2400baud\nSTOP_BIT = 99999999999\n",
                  kCheckWarned,
                  {"SPEEDRATE value \"2400baud\" reads as 2400: the number ends at \"baud\"",
                   "2400 bit/s",
                   "STOP_BIT value \"99999999999\" does not fit a 32-bit number: it is clamped "
                   "to 2147483647",
                   "STOP_BIT 2147483647 is not 1 or 2"},
                  {"SPEEDRATE 2400 is not"}},
        CheckCase{"framing_codes_outside_their_sets",
                  clean_cfg() + "PARITY_BIT = 5\nDATABITS = 9\nSTOP_BIT = 0\n",
                  kCheckWarned,
                  {"PARITY_BIT 5 is not a parity code (0 to 4)", "DATABITS 9 is not 5 to 8",
                   "the line keeps 8 data bits", "STOP_BIT 0 is not 1 or 2", "3 warnings"},
                  {}},
        CheckCase{"empty_file_warns_about_what_is_missing",
                  "",
                  kCheckWarned,
                  {"COMPORT     = 1", "(not set)",
                   "SPEEDRATE 0 is not a listed speed: the "
                   "line rounds it up to 50 bit/s",
                   "DATABITS 0 is not 5 to 8", "STOP_BIT 0 is not 1 or 2", "SENDDATA is not set",
                   "LOGFILENAME is not set: failures cannot be logged"},
                  {"LOCAL_PASS  = *"}},
        CheckCase{
            "folders_missing_or_not_folders",
            clean_cfg() + "SAVEDATA = @/nothere\nSENDDATA = port.cfg\n",
            kCheckWarned,
            {"SAVEDATA folder \"@/nothere\" is missing", "[missing]",
             "SENDDATA \"@/port.cfg\" is not a folder: the copy is made as a file of that name"},
            {}},
        CheckCase{"relative_folders_from_the_files_folder",
                  clean_cfg() + "SAVEDATA = out\nLOGPATH = log\n",
                  kCheckClean,
                  {"SAVEDATA    = out", "[writable]"},
                  {"warning:"}},
        CheckCase{"crlf_reads_like_lf",
                  "COMPORT = 2\r\nSPEEDRATE = 4800\r\nSAVEDATA = @/out\r\n",
                  kCheckWarned,
                  {"/dev/ttyM1", "4800 bit/s"},
                  {"COMPORT 2 is", "SPEEDRATE 4800 is", "\\x0d"}},
        CheckCase{"text_after_a_value",
                  clean_cfg() + "FILENAME = my site\n",
                  kCheckWarned,
                  {"line 17: the value of FILENAME ends at the first blank; \"site\" is ignored",
                   "FILENAME    = my "},
                  {}},
        CheckCase{"other_export_table",
                  clean_cfg() + "LOCAL_TABS = readings\n",
                  kCheckClean,
                  {"note: LOCAL_TABS is \"readings\""},
                  {"warning:"}},
        CheckCase{"over_long_line_in_pieces",
                  clean_cfg() + "# " + std::string(253, '-') + "COMPORT = 2\n",
                  kCheckWarned,
                  {"line 17 is longer than 255 characters",
                   "line 17 (piece 2) sets COMPORT from the middle of an over-long line",
                   "/dev/ttyM1"},
                  {}}));

// Stands outside the table because it changes a folder's mode after the configuration is written,
// which a row cannot express.
TEST(PortCfgCheckFolders, FolderThatIsNotWritable) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "every folder is writable for root";
    }
    CfgFolder folder(clean_cfg());
    // Has to follow the constructor, which makes the folder with mode 0755. If the mode cannot be
    // changed the expected warning cannot come, so the test stops here.
    ASSERT_EQ(::chmod(folder.dir.file("send").c_str(), 0555), 0);
    CfgCheck check;
    // The configuration is otherwise the one that gives no warning, so this result can only come
    // from the folder send/.
    EXPECT_EQ(portcfg_check(folder.cfg, check), kCheckWarned);
    const std::string out = portcfg_report(check);
    EXPECT_NE(out.find("SENDDATA folder \"" + folder.dir.file("send") + "\" is not writable"),
              std::string::npos)
        << out;
    ::chmod(folder.dir.file("send").c_str(), 0755);
}

// port.cfg is never written in this folder, so the first call meets a missing file; the second is
// given the folder itself.
TEST(PortCfgCheckFiles, UnreadableFileGivesTwo) {
    TempDir dir;
    CfgCheck check;
    EXPECT_EQ(portcfg_check(dir.file("port.cfg"), check), kCheckUnreadable);
    // rfind with position 0 matches only at the start, so this is a test for a prefix. The reason
    // after the colon is left open.
    EXPECT_EQ(check.error.rfind("cannot read " + dir.file("port.cfg") + ": ", 0), 0u)
        << check.error;
    // On Linux a folder can be opened for reading and fails only at the first read, so this
    // reaches a different failure than the missing file does.
    EXPECT_EQ(portcfg_check(dir.path(), check), kCheckUnreadable) << "a folder is no file";
}

// The findings as collector-check takes them: what each is about, without reading the text.
TEST(PortCfgCheckFindings, TellTheirKeyLineAndWhetherTheyAreAboutAFolder) {
    CfgFolder folder("COMPORT = 5\nSPEEDRATE = 9600\nNOSUCHKEY = 1\nSAVEDATA = @/gone\n"
                     "SENDDATA = @/send\nLOGPATH = @/log\nLOGFILENAME = run.log\n"
                     "LOCAL_TABS = other\n");
    CfgCheck check;
    ASSERT_EQ(portcfg_check(folder.cfg, check), kCheckWarned);
    // Gives the first finding that contains `text`, as a pointer into check.findings, valid while
    // `check` is left unchanged. The return type is written out because `&f` and `nullptr` would
    // otherwise be deduced as two different types.
    const auto find = [&](std::string_view text) -> const CfgFinding* {
        for (const CfgFinding& f : check.findings) {
            if (f.text.find(text) != std::string::npos) {
                return &f;
            }
        }
        // Records the failure without ending the test; the null pointer then makes the caller skip
        // its block, and the other findings are still tested.
        ADD_FAILURE() << "no finding with " << text << "\n" << portcfg_report(check);
        return nullptr;
    };
    if (const CfgFinding* f = find("unknown key \"NOSUCHKEY\"")) {
        EXPECT_EQ(f->severity, kCfgWarning);
        EXPECT_EQ(f->key, kNoCfgKey);
        // Lines count from 1, and NOSUCHKEY is the third line of the text above.
        EXPECT_EQ(f->line, 3);
        EXPECT_FALSE(f->folder);
    }
    if (const CfgFinding* f = find("COMPORT 5 is not 1 or 2")) {
        EXPECT_EQ(f->severity, kCfgWarning);
        EXPECT_EQ(f->key, kKeyComPort);
        EXPECT_FALSE(f->folder);
    }
    if (const CfgFinding* f = find("SAVEDATA folder")) {
        EXPECT_EQ(f->severity, kCfgWarning);
        EXPECT_EQ(f->key, kKeySaveData);
        EXPECT_TRUE(f->folder);
    }
    if (const CfgFinding* f = find("LOCAL_TABS is \"other\"")) {
        // A note, unlike a warning, does not change the result: the table row "other_export_table"
        // has this same note and still expects kCheckClean.
        EXPECT_EQ(f->severity, kCfgNote);
        EXPECT_EQ(f->key, kKeyLocalTabs);
    }
}

TEST(ListedSpeed, RoundsUpToTheTable) {
    // A request between two listed speeds goes up to the next one: 51 gives 75, 135 gives 150. A
    // listed speed stays as it is, 0 gives the lowest, 50, and both negative requests and those
    // above the table give the highest, 921600.
    const std::pair<int, unsigned> cases[] = {
        {0, 50},          {-1, 921600},     {-5, 921600},         {50, 50},      {51, 75},
        {134, 134},       {135, 150},       {9600, 9600},         {9601, 19200}, {115200, 115200},
        {921600, 921600}, {921601, 921600}, {2147483647, 921600},
    };
    for (const auto& [request, listed] : cases) {
        EXPECT_EQ(listed_speed(request), listed) << request;
    }
}

// The program itself: arguments, the default file and the exit statuses.
std::vector<std::string> check_command(const std::vector<std::string>& args) {
    // The program comes first and the arguments after it, as run_process takes them; with empty
    // `args` the program starts without arguments.
    std::vector<std::string> argv = {PORTCFG_CHECK_COMMAND};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(PortCfgCheckProgram, ExitStatusesAndDefaultFile) {
    CfgFolder folder(clean_cfg());
    ProcessOptions in_folder;
    // The default file is a relative name, so the working folder decides which port.cfg the run
    // without arguments reads.
    in_folder.cwd = folder.dir.path();
    in_folder.timeout_seconds = 120;

    auto clean = run_process(check_command({}), in_folder);
    EXPECT_EQ(clean.exit_status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("run will use, from port.cfg"), std::string::npos) << clean.out;
    EXPECT_EQ(clean.out.find(kPassword), std::string::npos);

    // Its one line has a key in the wrong case. The port.cfg in the working folder is still
    // without warnings, so status 1 shows that the named file was read and not the default one.
    write_file(folder.dir.file("other.cfg"), "comport = 2\n");
    auto warned = run_process(check_command({folder.dir.file("other.cfg")}), in_folder);
    EXPECT_EQ(warned.exit_status, 1) << warned.out << warned.err;
    EXPECT_NE(warned.out.find("keys are case-sensitive"), std::string::npos) << warned.out;

    auto missing = run_process(check_command({folder.dir.file("none.cfg")}), in_folder);
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;

    // An unreadable file and wrong arguments share status 2, so the text on the error stream has
    // to tell them apart.
    auto extra = run_process(check_command({"a", "b"}), in_folder);
    EXPECT_EQ(extra.exit_status, 2);
    EXPECT_NE(extra.err.find("usage: portcfg-check [FILE]"), std::string::npos) << extra.err;

    // The same usage line as for wrong arguments, but asked for: it goes to standard output and
    // the status is 0.
    auto help = run_process(check_command({"--help"}), in_folder);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("usage: portcfg-check [FILE]"), std::string::npos) << help.out;
}

} // namespace
