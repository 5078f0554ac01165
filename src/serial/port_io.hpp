// Byte input and output on an open port.
#pragma once

#include <cstddef>

// Writes `count` bytes; returns the count written, or -1.
int SerialWrite(int port, const void* data, std::size_t count);
// Waits for input and reads at most `count` bytes; returns the count read, or -1.
int SerialBlockRead(int port, void* buf, std::size_t count);
// Reads at most `count` waiting bytes without waiting; returns the count, or -1 (also when none).
int SerialNonBlockRead(int port, void* buf, std::size_t count);
// Returns the number of received bytes waiting, 0 when unknown, or -1 when not open.
int SerialDataInInputQueue(int port);
