#include "port_table.hpp"

// Not built yet: no port can be opened.
int FindFD(int) { return -1; }
int SerialOpen(int) { return -2; }
int SerialClose(int port) { return FindFD(port); }
