// collector-try [-c FILE] [-u ACCOUNT]: one trial collection for the technician at the station.
//
// Makes one exchange with the instrument exactly as `run` does (the settings of port.cfg, the
// same request, timing and capture), prints the reply as it came, then hands it to the
// collector's own parser with a record sink that prints every record with its normalised
// fields and whether `run` would store it. It stores nothing, exports nothing, copies nothing
// and writes no log line; the port is left as the capture leaves it (closed, its settings
// restored), so the set-up that ends a run is not made. Exit status: 0 when a reply was taken,
// 1 when the reply was missing (as `run` ends then), 2 when the trial cannot be made at all
// (arguments, account, port.cfg that cannot be read, output that cannot be written).
#include "account.hpp"
#include "capture.hpp"
#include "device_path.hpp"
#include "exit_status.hpp"
#include "parser.hpp"
#include "settings.hpp"
#include "shown_bytes.hpp"
#include "trial_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: collector-try [-c FILE] [-u ACCOUNT]\n"
    "Asks the instrument for its report once, as run does with the settings of FILE\n"
    "(default ./port.cfg), and prints the reply, the records the collector makes of it and\n"
    "whether each one is new or already stored. Stores, exports and logs nothing.\n"
    "Started as root it runs as ACCOUNT (default collector), the account of the service.\n"
    "Exit status: 0 a reply was taken, 1 no reply, 2 usage, account or FILE unreadable.\n";

// The reply as it came, one line of the output per line of the reply.
void print_reply(std::string_view reply) {
    std::string text;
    std::size_t start = 0;
    while (start < reply.size()) {
        std::size_t end = reply.find('\n', start);
        end = end == std::string_view::npos ? reply.size() : end + 1;
        text += "  " + shown_bytes(reply.substr(start, end - start)) + "\n";
        start = end;
    }
    print(stdout, text);
}

} // namespace

int main(int argc, char** argv) {
    std::string file = "port.cfg";
    std::string account = kServiceAccount;
    const int options = read_station_options(argc, argv, kUsage, file, account);
    if (options != 0) {
        return options == 1 ? kExitOk : kExitUsage;
    }

    std::string why;
    const int as = become_account(account, why);
    if (as == kAccountFailed) {
        print(stderr, "collector-try: " + why +
                          " (name the service account with -u ACCOUNT; -u root stays root)\n");
        return kExitUsage;
    }
    if (as == kAccountOther) {
        print(stderr, "collector-try: note: running as " + current_user_name() + ", not as " +
                          account + ": the device and the database answer as for " +
                          current_user_name() + "\n");
    }
    if (ReadParms(file.c_str()) != 0) {
        print(stderr, "collector-try: cannot read " + file + ": " + std::strerror(errno) + "\n");
        return kExitUsage;
    }
    const RunSettings& s = run_settings();
    const std::string device =
        s.com_port == 0 || s.com_port == 1 ? serial_device_path(s.com_port) : "no such port";
    print(stdout, "request \"e\" on " + device + " (COMPORT = " +
                      std::to_string(static_cast<long long>(s.com_port) + 1) + ", " +
                      std::to_string(s.com_speed) + " bit/s, as " + current_user_name() + ")\n");
    (void)std::fflush(stdout);

    ReplyBuffer& reply = sResult();
    const int exchange =
        RS_transmit(s.com_port, s.com_speed, s.parity_bit, s.data_bit, s.stop_bit, 0);
    const std::string_view text(reply.data(), std::strlen(reply.data()));
    if (exchange != 0) {
        print(stdout, text.empty()
                          ? std::string("no reply: nothing had arrived when the capture began\n")
                          : "no reply: what came begins with \"" +
                                shown_bytes(text.substr(0, 1), true) + "\", not \"e\" or \"r\":\n");
        print_reply(text);
        print(stdout, "run logs the Transmit line and ends with status 1 here\n");
        return std::fflush(stdout) == 0 ? 1 : kExitUsage;
    }
    const bool ended = !text.empty() && text.back() == 'o';
    print(stdout, "reply: " + std::to_string(text.size()) + " bytes, " +
                      (ended ? std::string("up to the end marker \"o\"")
                             : std::string("the capture window closed before an end marker")) +
                      ":\n");
    print_reply(text);

    trial_begin(s, stdout);
    Data_parser(reply.data());
    const TrialCounts& c = trial_counts();
    std::string summary = std::to_string(c.records) +
                          (c.records == 1 ? " complete record, " : " complete records, ") +
                          std::to_string(c.fresh) + " new";
    if (c.stored > 0) {
        summary += ", " + std::to_string(c.stored) + " already stored";
    }
    if (c.repeated > 0) {
        summary += ", " + std::to_string(c.repeated) + " repeated in this reply";
    }
    if (c.unknown > 0) {
        summary += ", " + std::to_string(c.unknown) + " not looked up";
    }
    summary += c.export_due ? ": run stores the new ones and exports the newest row\n"
                            : ": run stores nothing and exports nothing\n";
    print(stdout, summary);
    return std::fflush(stdout) == 0 ? 0 : kExitUsage;
}
