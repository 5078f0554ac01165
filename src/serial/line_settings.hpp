// Line speed and framing of an open port.
//
// Both operations edit the port's working settings (port_table.hpp) in place and apply them
// to the device at once; their edits build on each other until the next SerialOpen. They
// change disjoint flags, so their order does not matter. Whether the device accepts the
// settings is not checked.
//
// Framing codes (a code outside its set changes nothing in its step):
//   parity   0 none, no input check       1 odd, input check on
//            2 even (input check as was)  3 none, 1 stop bit (input check as was)
//            4 none, 2 stop bits, no input check
//   databits 5, 6, 7, 8 data bits
//   stopbits 1 or 2 stop bits; applied after the parity code, so it wins over 3 and 4
//
// Results as every serial operation has them (port_table.hpp).
#pragma once

#include "port_table.hpp"

#include <cstdint>

// Applies the smallest listed speed (50 to 921600 bit/s) not below `speed`, 921600 for any
// larger request, to input and output without flushing; kSerialOk, or kSerialFailed when the
// port is not open.
int SerialSetSpeed(int port, std::uint32_t speed);

// Applies the parity, data-bit and stop-bit codes, discarding pending input first; kSerialOk,
// or kSerialFailed when the port is not open.
int SerialSetParam(int port, int parity, int databits, int stopbits);
