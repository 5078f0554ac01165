// Line speed and framing of an open port.
#pragma once

#include <cstdint>

// Applies the smallest listed speed not below `speed`; returns 0, or -1 when the port is not open.
int SerialSetSpeed(int port, std::uint32_t speed);

// Applies parity, data-bit and stop-bit codes and flushes input; returns 0, or -1 when not open.
int SerialSetParam(int port, int parity, int databits, int stopbits);
