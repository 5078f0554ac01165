#include "capture.hpp"

#include "line_settings.hpp"
#include "port_table.hpp"

namespace {
ReplyBuffer reply{};
}

ReplyBuffer& sResult() { return reply; }

// Not built yet: the line is set up, but no reply is ever captured.
int RS_transmit(int port, int speed, int parity, int databits, int stopbits, int mode) {
    SerialClose(port);
    SerialOpen(port);
    SerialSetParam(port, parity, databits, stopbits);
    SerialSetSpeed(port, static_cast<unsigned>(speed));
    return mode == 0 ? 1 : 0;
}
