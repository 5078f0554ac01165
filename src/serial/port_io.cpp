#include "port_io.hpp"

#include "port_table.hpp"

int SerialWrite(int port, const void*, std::size_t) { return FindFD(port); }
int SerialBlockRead(int port, void*, std::size_t) { return FindFD(port); }
int SerialNonBlockRead(int port, void*, std::size_t) { return FindFD(port); }
int SerialDataInInputQueue(int port) { return FindFD(port); }
