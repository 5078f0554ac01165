// portcfg-check [FILE]: shows what `run` will take from a port.cfg (default ./port.cfg) and
// warns about everything in it that will not work as it reads. Exit status: 0 without
// warnings, 1 with warnings, 2 when the file cannot be read or the arguments are wrong.
#include "portcfg_check.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: portcfg-check [FILE]\n"
    "Reads FILE (default ./port.cfg) with the collector's own reader and prints, key by key,\n"
    "what a run started in FILE's folder will use (the password masked). Warns about every\n"
    "line that sets nothing and why, values that do not fit, a COMPORT other than 1 or 2,\n"
    "a speed that is rounded up, framing codes outside their sets, and export, hand-off and\n"
    "log folders that are missing or not writable for the user running the check.\n"
    "Exit status: 0 no warnings, 1 warnings, 2 the file cannot be read.\n";

int write_all(std::string_view text, std::FILE* to) {
    return std::fwrite(text.data(), 1, text.size(), to) == text.size() ? 0 : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        write_all(kUsage, stderr);
        return kCheckUnreadable;
    }
    const std::string_view arg = argc == 2 ? argv[1] : "";
    if (arg == "--help" || arg == "-h") {
        return write_all(kUsage, stdout) == 0 ? kCheckClean : kCheckUnreadable;
    }
    const std::string file = arg.empty() ? std::string("port.cfg") : std::string(arg);
    CfgCheck check;
    const int result = portcfg_check(file, check);
    const int written = result == kCheckUnreadable
                            ? write_all("portcfg-check: " + check.error + "\n", stderr)
                            : write_all(portcfg_report(check), stdout);
    if (written != 0 || std::fflush(stdout) != 0) {
        return kCheckUnreadable;
    }
    return result;
}
