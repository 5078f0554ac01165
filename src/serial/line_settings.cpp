#include "line_settings.hpp"

#include "port_table.hpp"

#include <cstddef>
#include <termios.h>

namespace {

struct SpeedRow {
    std::uint32_t speed;
    speed_t code;
};

// Ascending; row 0 is never selected, a search starts at row 1.
constexpr SpeedRow speed_table[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600},
};
constexpr std::size_t speed_rows = sizeof speed_table / sizeof speed_table[0];
static_assert(speed_rows == 23);

// The smallest listed speed not below `speed`; the last row for anything larger, so a search
// never leaves the table.
speed_t speed_code(std::uint32_t speed) {
    std::size_t row = 1;
    while (row < speed_rows - 1 && speed_table[row].speed < speed) {
        ++row;
    }
    return speed_table[row].code;
}

void apply_parity(termios& t, int parity) {
    switch (parity) {
    case 0:
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        break;
    case 1:
        t.c_cflag |= PARENB;
        t.c_cflag |= PARODD;
        t.c_iflag |= INPCK;
        break;
    case 2:
        t.c_cflag |= PARENB;
        t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    case 3:
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        break;
    case 4:
        t.c_cflag |= CSTOPB;
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        break;
    default:
        break;
    }
}

void apply_data_bits(termios& t, int databits) {
    tcflag_t size = 0;
    switch (databits) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return;
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    t.c_cflag |= size;
}

void apply_stop_bits(termios& t, int stopbits) {
    if (stopbits == 1) {
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    } else if (stopbits == 2) {
        t.c_cflag |= CSTOPB;
    }
}

} // namespace

int SerialSetSpeed(int port, std::uint32_t speed) {
    const int fd = FindFD(port);
    if (fd < 0) {
        return fd;
    }
    termios& t = *serial_internal::working_settings(port);
    const speed_t code = speed_code(speed);
    ::cfsetispeed(&t, code);
    ::cfsetospeed(&t, code);
    ::tcsetattr(fd, TCSANOW, &t);
    return 0;
}

int SerialSetParam(int port, int parity, int databits, int stopbits) {
    const int fd = FindFD(port);
    if (fd < 0) {
        return fd;
    }
    termios& t = *serial_internal::working_settings(port);
    apply_parity(t, parity);
    apply_data_bits(t, databits);
    apply_stop_bits(t, stopbits);
    ::tcflush(fd, TCIFLUSH);
    ::tcsetattr(fd, TCSANOW, &t);
    return 0;
}
