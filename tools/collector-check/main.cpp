// collector-check [-c FILE] [-u ACCOUNT]: read-only checks of a collection station.
//
// Checks everything `run` needs around it, one line each: port.cfg, the serial device, the
// database and its table, the export, hand-off and log folders, the systemd timer and the
// last collection, and shows the last lines of the event log. Started as root it makes the
// checks as the service account; it changes nothing. Exit status: 0 when every check passed,
// 1 when one failed, 2 when the checks cannot be made (wrong arguments, an account that cannot
// be taken on, started as another user, no way to write the lines).
#include "account.hpp"
#include "exit_status.hpp"
#include "shown_bytes.hpp"
#include "station_checks.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: collector-check [-c FILE] [-u ACCOUNT]\n"
    "Checks the station around run, one line each, \"ok\", \"FAIL\" (with the step that mends\n"
    "it) or \"skip\" (cannot be checked here): port.cfg (FILE, default ./port.cfg), the serial\n"
    "device, the database and its table, the export, hand-off and log folders, the systemd\n"
    "timer and the last collection, and the last lines of the event log. Run it as root or as\n"
    "ACCOUNT (default collector); as root the checks are made as ACCOUNT. Changes nothing.\n"
    "Exit status: 0 every check passed, 1 a check failed, 2 the checks cannot be made.\n";

} // namespace

int main(int argc, char** argv) {
    StationCheck station{"port.cfg", kServiceAccount};
    const int options = read_station_options(argc, argv, kUsage, station.config, station.account);
    if (options != 0) {
        return options == 1 ? kExitOk : kExitUsage;
    }

    std::string why;
    const std::string caller = current_user_name();
    const int as = become_account(station.account, why);
    if (as == kAccountFailed) {
        print(stdout, fail_line("account " + station.account, why,
                                "install the collector package, which creates it, or name the "
                                "service account with -u"));
        return kExitUsage;
    }
    if (as == kAccountOther) {
        print(stdout,
              fail_line("account " + station.account,
                        "started as " + caller + ", so the checks cannot be made as " +
                            station.account,
                        "start it as root (sudo collector-check) or as " + station.account));
        return kExitUsage;
    }
    std::string out;
    const int result = check_station(station, out);
    print(stdout, out);
    return std::fflush(stdout) == 0 ? result : kExitUsage;
}
