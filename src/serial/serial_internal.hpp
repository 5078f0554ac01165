// What the serial module's own files share and nothing outside it uses: the port table's
// working settings, which the line-settings operations edit in place.
#pragma once

#include <termios.h>

namespace serial_internal {
// The working settings of port 0 or 1; nullptr for any other index.
termios* working_settings(int port);
} // namespace serial_internal
