// The line speeds the serial line can run at, and how a requested speed is rounded.
//
// A request selects the smallest listed speed not below it, searched from 50 bit/s upward
// (row 0 is never selected), and the last row, 921600 bit/s, for anything larger. The
// comparison is unsigned, so a negative configured speed counts as very large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <termios.h>

struct SpeedRow {
    std::uint32_t speed; // bit/s
    speed_t code;        // the terminal interface's code for it
};

inline constexpr SpeedRow speed_table[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600},
};
inline constexpr std::size_t speed_rows = sizeof speed_table / sizeof speed_table[0];
static_assert(speed_rows == 23);

// The row selected for a request of `speed` (1 to 22); the search never leaves the table.
constexpr std::size_t speed_row(std::uint32_t speed) {
    std::size_t row = 1;
    while (row < speed_rows - 1 && speed_table[row].speed < speed) {
        ++row;
    }
    return row;
}

// The speed in bit/s that SerialSetSpeed applies for a request of `speed`.
constexpr std::uint32_t SerialListedSpeed(std::uint32_t speed) {
    return speed_table[speed_row(speed)].speed;
}
