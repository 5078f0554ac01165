// portcfg-check [FILE]: shows what `run` will take from a port.cfg (default ./port.cfg) and
// warns about everything in it that will not work as it reads. Exit status: 0 without
// warnings, 1 with warnings, 2 when the file cannot be read or the arguments are wrong.
#include "options.hpp"
#include "portcfg_check.hpp"
#include "shown_bytes.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUsage =
    "usage: portcfg-check [FILE]\n"
    "Reads FILE (default ./port.cfg) with the collector's own reader and prints, key by key,\n"
    "what a run started in FILE's folder will use (the password masked). Warns about every\n"
    "line that sets nothing and why, values that do not fit, a COMPORT other than 1 or 2,\n"
    "a speed that is rounded up, framing codes outside their sets, and export, hand-off and\n"
    "log folders that are missing or not writable for the user running the check.\n"
    "Exit status: 0 no warnings, 1 warnings, 2 wrong use or the file cannot be read.\n";

constexpr std::array<OptionSpec, 1> kOptions{{{"help", 'h', false}}};

} // namespace

int main(int argc, char** argv) {
    bool help = false;
    const auto each = [&](const OptionSpec&, std::string_view, std::string&) {
        help = true;
        return 0;
    };
    std::vector<std::string> words(argv + 1, argv + argc);
    std::vector<std::string> files;
    std::string why;
    if (read_options(words, kOptions, each, files, why) != 0 || files.size() > 1) {
        print(stderr, "portcfg-check: " + (why.empty() ? "one FILE at most" : why) + "\n");
        print(stderr, kUsage);
        return kCheckUnreadable;
    }
    if (help) {
        print(stdout, kUsage);
        return std::fflush(stdout) == 0 ? kCheckClean : kCheckUnreadable;
    }
    const std::string file = files.empty() ? std::string("port.cfg") : files.front();
    CfgCheck check;
    const int result = portcfg_check(file, check);
    if (result == kCheckUnreadable) {
        print(stderr, "portcfg-check: " + check.error + "\n");
    } else {
        print(stdout, portcfg_report(check));
    }
    if (std::ferror(stdout) != 0 || std::fflush(stdout) != 0) {
        return kCheckUnreadable;
    }
    return result;
}
