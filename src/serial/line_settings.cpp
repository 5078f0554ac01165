/*
 * Turns speed and framing codes into termios flags and hands them to the driver. Each public call
 * resolves the descriptor first, edits the port's shared newtio entry through working_settings,
 * then applies the whole structure with tcsetattr, so flags set by an earlier call go out again.
 */
#include "line_settings.hpp"

#include "port_table.hpp"
#include "serial_internal.hpp"
#include "speed_table.hpp"

#include <cstddef>
#include <termios.h>

namespace {

// Rounds up through speed_row: 10000 passes 9600, stops at 19200 and gives B19200.
speed_t speed_code(std::uint32_t speed) {
    return speed_table[speed_row(speed)].code;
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
    // Parity codes 3 and 4 also touch CSTOPB, which is why apply_stop_bits has to run after this
    // function.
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
    // Leaves before CSIZE is cleared, so an unknown code keeps the current size.
    default:
        return;
    }
    // CSIZE is a multi-bit field: without clearing it first, the old size's bits would mix with
    // the new ones.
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
    // The pointer cannot be null here, because FindFD already rejected indexes outside the table.
    termios& t = *serial_internal::working_settings(port);
    const speed_t code = speed_code(speed);
    ::cfsetispeed(&t, code);
    ::cfsetospeed(&t, code);
    ::tcsetattr(fd, TCSANOW, &t);
    return kSerialOk;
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
    return kSerialOk;
}
