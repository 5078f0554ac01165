// The device node of a port index.
//
// The program's own object (device_path.cpp) gives the fixed names /dev/ttyM0
// and /dev/ttyM1; it is linked into `run` as an object of its own, so that the
// test build can link another one that maps a port to a pseudo-terminal.
#pragma once

#include <string>

// The path of the device node for `port` ("/dev/ttyM<port>" in the program).
std::string serial_device_path(int port);
