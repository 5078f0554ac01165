// The one exit policy of the commands, where it is the same for each of them: wrong use (an
// unknown option or subcommand, a missing argument, a bad value) and a command that cannot do
// its work (no settings, no server: a socket that is not there, a file it cannot write) give 2,
// never the 1 of a failed check, and say why; collector-station, whose work is done by the
// station's server, gives 1 when that server cannot do it. Each command's man page has its
// statuses.
#include "process.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// One command line with the status and the words it must give. The program is named by a path from
// the build, and the arguments go to it as they stand, without a shell, so "--from=bad host" is a
// single argument with a blank in it.
struct UseCase {
    const char* name;
    std::vector<std::string> argv; // "@" is a fresh folder of the test
    // Compared exactly; a program ended by a signal or by the time limit reports -1 and so matches
    // neither 1 nor 2.
    int status;
    // A plain piece of text to be found, not a pattern, so brackets as in "add takes NAME HOST
    // [PORT]" need no escaping.
    std::string reason; // what the output says, "@" as above
};

// GoogleTest finds this by the argument's type and prints the short name for a failed case instead
// of the bytes of the structure.
void PrintTo(const UseCase& c, std::ostream* os) {
    *os << c.name;
}

// Has no state of its own: each case gets its own folder inside the test body, so the cases can
// run in any order or alone.
class ExitPolicy : public ::testing::TestWithParam<UseCase> {};

// Puts the folder's path into the arguments, runs the command to its end, then checks status and
// reason together. The status alone would not do, since a command can give 2 for a quite different
// cause than the one the case is about.
TEST_P(ExitPolicy, GivesItsStatus) {
    const UseCase& c = GetParam();
    // The folder starts empty, which is what makes names such as @/port.cfg, @/no.sock and
    // @/no-folder certain to be missing. It is removed when the test returns, after the command
    // has ended.
    TempDir dir;
    const auto in_dir = [&](std::string text) {
        // Replaces each @ in the text. In "--socket=@/no.sock" it stands at index 9; with a folder
        // /tmp/ct-Ab12Cd the result is "--socket=/tmp/ct-Ab12Cd/no.sock", and the search goes on
        // from index 10. As a result no argument in the table can hold a literal @.
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
            text.replace(at, 1, dir.path());
        }
        return text;
    };
    std::vector<std::string> argv;
    for (const std::string& arg : c.argv) {
        argv.push_back(in_dir(arg));
    }
    // Uses the default options: standard input is /dev/null, so a command that asks for something
    // reads end of file instead of waiting for a person, and one that hangs is killed after 60
    // seconds.
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    // Both outputs are joined because a case doesn't say which of them carries the message. The
    // reason goes through in_dir() as well, so a message about a file must name the real path that
    // was passed.
    EXPECT_NE((r.out + r.err).find(in_dir(c.reason)), std::string::npos)
        << "the status comes with its reason: " << r.out << r.err;
}

// A report that can be read, for the case of the link that can't be made: with a missing report
// the simulator would have a second cause to fail, and the case would no longer show the one it is
// named for.
const std::string kSample = sample_report_path();

// Several cases hold a second fault on purpose or by need, and the reason tells which one must be
// reported. A bad station name or port 99999 (the highest is 65535) is named although the socket
// is missing too, so arguments are judged whatever the server's state. The output case must name
// the missing folder although port.cfg doesn't exist either. The same missing socket gives 1 for
// collector-station but 2 for collector-fleet and collector-report. The last argument turns each
// case's name into the test's name, so names must be unique, without blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExitPolicy,
    ::testing::Values(
        UseCase{"portcfg_check_two_files", {PORTCFG_CHECK_PATH, "a.cfg", "b.cfg"}, 2, "usage:"},
        UseCase{"portcfg_check_no_file",
                {PORTCFG_CHECK_PATH, "@/port.cfg"},
                2,
                "cannot read @/port.cfg"},
        UseCase{"collector_check_unknown_option", {COLLECTOR_CHECK_PATH, "-x"}, 2, "usage:"},
        UseCase{"collector_check_option_without_value", {COLLECTOR_CHECK_PATH, "-c"}, 2, "usage:"},
        UseCase{"collector_check_no_such_account",
                {COLLECTOR_CHECK_PATH, "-c", "@/port.cfg", "-u", "no-such-account-x"},
                2,
                "there is no account no-such-account-x"},
        UseCase{"collector_try_unknown_option", {COLLECTOR_TRY_PATH, "-x"}, 2, "usage:"},
        UseCase{"collector_try_no_such_account",
                {COLLECTOR_TRY_PATH, "-c", "@/port.cfg", "-u", "no-such-account-x"},
                2,
                "there is no account no-such-account-x"},
        UseCase{"collector_try_no_settings",
                {COLLECTOR_TRY_PATH, "-c", "@/port.cfg", "-u", "root"},
                2,
                "cannot read @/port.cfg"},
        UseCase{"sim_instrument_unknown_option",
                {SIM_INSTRUMENT_PATH, "--no-such-option"},
                2,
                "unknown option"},
        UseCase{"sim_instrument_no_report",
                {SIM_INSTRUMENT_PATH, "--link", "@/tty", "--report", "@/report.txt"},
                2,
                "cannot read @/report.txt"},
        UseCase{"sim_instrument_no_link",
                {SIM_INSTRUMENT_PATH, "--link", "@/no-folder/tty", "--report", kSample},
                2,
                "cannot link @/no-folder/tty"},
        // The station's side: client options before the subcommand, then its own.
        UseCase{"collector_station_unknown_option",
                {COLLECTOR_STATION_PATH, "account", "--no-such-option"},
                2,
                "unknown option --no-such-option"},
        UseCase{"collector_station_unknown_subcommand",
                {COLLECTOR_STATION_PATH, "no-such-subcommand"},
                2,
                "Usage: collector-station"},
        UseCase{"collector_station_config_without_id",
                {COLLECTOR_STATION_PATH, "config"},
                2,
                "usage: collector-station config ID"},
        UseCase{"collector_station_config_id_not_a_number",
                {COLLECTOR_STATION_PATH, "config", "abc"},
                2,
                "not abc"},
        UseCase{"collector_station_account_from_no_host",
                {COLLECTOR_STATION_PATH, "account", "--from=bad host"},
                2,
                "not a host name or address: bad host"},
        UseCase{"collector_station_password_on_the_command_line",
                {COLLECTOR_STATION_PATH, "--password=x", "zone", "Europe/Berlin"},
                2,
                "no password on the command line"},
        UseCase{"collector_station_no_server",
                {COLLECTOR_STATION_PATH, "--socket=@/no.sock", "zone", "Europe/Berlin"},
                1,
                "@/no.sock"},
        // The central server's side.
        UseCase{"collector_fleet_unknown_option",
                {COLLECTOR_FLEET_PATH, "status", "--no-such-option"},
                2,
                "unknown option --no-such-option"},
        UseCase{"collector_fleet_unknown_subcommand",
                {COLLECTOR_FLEET_PATH, "no-such-subcommand"},
                2,
                "Usage: collector-fleet"},
        UseCase{"collector_fleet_add_without_station",
                {COLLECTOR_FLEET_PATH, "add"},
                2,
                "add takes NAME HOST [PORT]"},
        UseCase{"collector_fleet_max_behind_not_a_number",
                {COLLECTOR_FLEET_PATH, "--socket=@/no.sock", "status", "--max-behind=abc"},
                2,
                "--max-behind wants seconds"},
        UseCase{"collector_fleet_add_port_out_of_range",
                {COLLECTOR_FLEET_PATH, "--socket=@/no.sock", "add", "--ca=@/ca.pem", "alpha",
                 "host", "99999"},
                2,
                "not a port: 99999"},
        UseCase{"collector_fleet_remove_bad_name",
                {COLLECTOR_FLEET_PATH, "--socket=@/no.sock", "remove", "Bad-Name"},
                2,
                "not 'Bad-Name'"},
        UseCase{"collector_fleet_password_on_the_command_line",
                {COLLECTOR_FLEET_PATH, "--passw=x", "status"},
                2,
                "no password on the command line"},
        UseCase{"collector_fleet_status_no_server",
                {COLLECTOR_FLEET_PATH, "--socket=@/no.sock", "status"},
                2,
                "@/no.sock"},
        UseCase{"collector_fleet_metrics_no_server",
                {COLLECTOR_FLEET_PATH, "--socket=@/no.sock", "metrics", "--output=@/fleet.prom"},
                2,
                "@/no.sock"},
        // The station's metrics. A table that cannot be read is the checked thing failing
        // (1, collector-metrics(1)), so the cases of 2 are settings it cannot read and a file it
        // cannot write.
        UseCase{"collector_metrics_unknown_option",
                {COLLECTOR_METRICS_PATH, "--no-such-option"},
                2,
                "usage: collector-metrics"},
        UseCase{"collector_metrics_unknown_argument",
                {COLLECTOR_METRICS_PATH, "no-such-argument"},
                2,
                "usage: collector-metrics"},
        UseCase{"collector_metrics_option_without_value",
                {COLLECTOR_METRICS_PATH, "-c"},
                2,
                "usage: collector-metrics"},
        UseCase{"collector_metrics_bad_station_name",
                {COLLECTOR_METRICS_PATH, "--station=bad name", "-c", "@/port.cfg"},
                2,
                "a station's name is"},
        UseCase{"collector_metrics_no_such_zone",
                {COLLECTOR_METRICS_PATH, "--zone=No/Such_Zone", "-c", "@/port.cfg"},
                2,
                "No/Such_Zone is no zone"},
        UseCase{"collector_metrics_no_settings",
                {COLLECTOR_METRICS_PATH, "-c", "@/port.cfg", "--output=@/collector.prom"},
                2,
                "cannot read @/port.cfg"},
        UseCase{"collector_metrics_output_cannot_be_written",
                {COLLECTOR_METRICS_PATH, "-c", "@/port.cfg", "--output=@/no-folder/collector.prom"},
                2,
                "@/no-folder/"},
        // The pages.
        UseCase{"collector_report_option_of_the_other_form",
                {COLLECTOR_REPORT_PATH, "--station", "--no-such-option", "--output=@/site"},
                2,
                "not with --station"},
        UseCase{"collector_report_unknown_argument",
                {COLLECTOR_REPORT_PATH, "no-such-argument", "--output=@/site"},
                2,
                "usage: collector-report"},
        UseCase{"collector_report_without_output",
                {COLLECTOR_REPORT_PATH, "--station"},
                2,
                "--output=TARGET is needed"},
        UseCase{"collector_report_bad_station_name",
                {COLLECTOR_REPORT_PATH, "--station=bad name", "--output=@/site"},
                2,
                "a station's name is"},
        UseCase{"collector_report_no_settings",
                {COLLECTOR_REPORT_PATH, "--station", "-c", "@/port.cfg", "--output=@/site"},
                2,
                "cannot read @/port.cfg"},
        UseCase{"collector_report_no_server",
                {COLLECTOR_REPORT_PATH, "--socket=@/no.sock", "--output=@/site"},
                2,
                "@/no.sock"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
