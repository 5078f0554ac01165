// The one exit policy of the commands, where it is the same for each of them: wrong use and a
// command that cannot do its work give 2, never the 1 of a failed check.
#include "process.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct UseCase {
    const char* name;
    // The first word is the path of the program to start; the words after it are its arguments.
    std::vector<std::string> argv; // "@" is a fresh folder of the test
    int status;
};

// GoogleTest finds this overload through the namespace of the type and shows the case's name
// instead of the raw bytes of the struct.
void PrintTo(const UseCase& c, std::ostream* os) {
    *os << c.name;
}

class ExitPolicy : public ::testing::TestWithParam<UseCase> {};

TEST_P(ExitPolicy, GivesItsStatus) {
    const UseCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> argv;
    // Works on a copy of each argument, since the parameter is const. "@/port.cfg" turns into the
    // path of port.cfg in the fresh folder, while "-c" passes unchanged.
    for (std::string arg : c.argv) {
        for (auto at = arg.find('@'); at != std::string::npos; at = arg.find('@')) {
            arg.replace(at, 1, dir.path());
        }
        argv.push_back(arg);
    }
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    // Fails just when both streams are empty, so a program may give its reason on either one.
    EXPECT_FALSE(r.err.empty() && r.out.empty()) << "a status of 2 comes with its reason";
}

// Used by the case without a link: it gets this report path, while its link lies in a folder that
// nobody made.
const std::string kSample = sample_report_path();

// The test puts nothing into the fresh folder, so "@/port.cfg" and "@/report.txt" name files that
// do not exist. The case names become parts of test names, so they must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExitPolicy,
    ::testing::Values(
        UseCase{"portcfg_check_two_files", {PORTCFG_CHECK_PATH, "a.cfg", "b.cfg"}, 2},
        UseCase{"portcfg_check_no_file", {PORTCFG_CHECK_PATH, "@/port.cfg"}, 2},
        UseCase{"collector_check_unknown_option", {COLLECTOR_CHECK_PATH, "-x"}, 2},
        UseCase{"collector_check_option_without_value", {COLLECTOR_CHECK_PATH, "-c"}, 2},
        UseCase{"collector_check_no_such_account",
                {COLLECTOR_CHECK_PATH, "-c", "@/port.cfg", "-u", "no-such-account-x"},
                2},
        UseCase{"collector_try_unknown_option", {COLLECTOR_TRY_PATH, "-x"}, 2},
        UseCase{"collector_try_no_such_account",
                {COLLECTOR_TRY_PATH, "-c", "@/port.cfg", "-u", "no-such-account-x"},
                2},
        UseCase{
            "collector_try_no_settings", {COLLECTOR_TRY_PATH, "-c", "@/port.cfg", "-u", "root"}, 2},
        UseCase{"sim_instrument_unknown_option", {SIM_INSTRUMENT_PATH, "--no-such-option"}, 2},
        UseCase{"sim_instrument_no_report",
                {SIM_INSTRUMENT_PATH, "--link", "@/tty", "--report", "@/report.txt"},
                2},
        UseCase{"sim_instrument_no_link",
                {SIM_INSTRUMENT_PATH, "--link", "@/no-folder/tty", "--report", kSample},
                2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
