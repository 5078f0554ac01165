// Byte input and output on an open port.
//
// Each operation looks the port up with FindFD (port_table.hpp) first and makes no system call
// for a port that is not open; each makes one system call of its own, with no retry. The
// reads set the descriptor's blocking mode they need right before reading (replacing all its
// file status flags) and leave it so: a SerialWrite after SerialNonBlockRead is non-blocking
// too, after SerialBlockRead it blocks again. A read places only the bytes it reports in the
// buffer and adds no terminator. Error causes are not examined; nothing is logged. Results
// as every serial operation has them (port_table.hpp).
#pragma once

#include "port_table.hpp"

#include <cstddef>

// Writes `count` bytes in the descriptor's current mode; the count accepted, or kSerialFailed
// (write failed, or the port is not open).
int SerialWrite(int port, const void* data, std::size_t count);
// Switches to blocking mode and waits for input; the count read (at most `count`, 0 at end of
// input), or kSerialFailed (read failed, or the port is not open).
int SerialBlockRead(int port, void* buf, std::size_t count);
// Switches to non-blocking mode and reads at most `count` waiting bytes; the count read, or
// kSerialFailed (nothing waiting, read failed, or the port is not open).
int SerialNonBlockRead(int port, void* buf, std::size_t count);
// The number of received bytes waiting, without consuming them; 0 when the query fails,
// kSerialFailed when the port is not open.
int SerialDataInInputQueue(int port);
