#include "line_settings.hpp"

#include "port_table.hpp"

int SerialSetSpeed(int port, std::uint32_t) { return FindFD(port); }
int SerialSetParam(int port, int, int, int) { return FindFD(port); }
