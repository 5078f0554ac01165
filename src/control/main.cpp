// run: one collection from the instrument into the local database.
//
// Reads port.cfg from the working directory, requests and captures the
// instrument's report, parses and stores its new records (exporting the
// newest when any was stored), sets the serial line up once more and ends.
// Command-line arguments are ignored. Exit status 0 for a run that went
// through, 1 after a logged request or parser failure, or when port.cfg
// cannot be read.
#include "capture.hpp"
#include "event_log.hpp"
#include "parser.hpp"
#include "settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kExitDone = 0;   // the run went through to its end
constexpr int kExitFailed = 1; // the run stopped at a failure
} // namespace

int main() {
    if (ReadParms("port.cfg") != kCfgRead) {
        // No log path is known without the file, so this is the one report on the terminal.
        std::fprintf(stderr, "run: cannot read port.cfg: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    const RunSettings& s = run_settings();

    if (RS_transmit(s.com_port, s.com_speed, s.parity_bit, s.data_bit, s.stop_bit, 0) !=
        kTransmitDone) {
        log_event(log_line::transmit, log_line::transmit_detail);
        return kExitFailed;
    }
    if (Data_parser(sResult().data()) != kParseDone) {
        log_event(log_line::parser, log_line::parser_detail);
        return kExitFailed;
    }
    RS_transmit(s.com_port, s.com_speed, s.parity_bit, s.data_bit, s.stop_bit, 1);
    return kExitDone;
}
