#include "port_table.hpp"

#include "device_path.hpp"
#include "serial_internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int port_count = 2;

int fd_map[port_count] = {-1, -1};
termios oldtio[port_count] = {};
termios newtio[port_count] = {};

bool in_table(int port) {
    return port >= 0 && port < port_count;
}

termios base_settings() {
    termios t{};
    t.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

} // namespace

int FindFD(int port) {
    if (!in_table(port) || fd_map[port] == -1) {
        return kSerialFailed;
    }
    return fd_map[port];
}

int SerialOpen(int port) {
    if (!in_table(port) || fd_map[port] != -1) {
        return kSerialOpenFailed;
    }
    const std::string path = serial_device_path(port);
    // Opened non-blocking: a serial device whose settings lack CLOCAL would otherwise make the
    // open wait for the carrier line, possibly for ever. The base settings set CLOCAL; the
    // descriptor goes back to blocking mode before it is handed out.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return kSerialOpenFailed;
    }
    // One collection at a time on a device: another process that holds it is in the middle of
    // its own exchange, and a flush, a settings change or a read from here would take its
    // bytes. The lock is taken before anything touches the line, and an advisory lock binds
    // root as much as any other account; it goes with the descriptor, at the close or at
    // process exit. A device held elsewhere is one that does not open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return kSerialOpenFailed;
    }
    fd_map[port] = fd;
    const termios work = base_settings();
    ::tcgetattr(fd, &oldtio[port]);
    newtio[port] = work;
    ::tcflush(fd, TCIFLUSH);
    ::tcsetattr(fd, TCSANOW, &newtio[port]);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

int SerialClose(int port) {
    const int fd = FindFD(port);
    if (fd < 0) {
        return fd;
    }
    ::tcsetattr(fd, TCSANOW, &oldtio[port]);
    ::close(fd);
    fd_map[port] = -1;
    return kSerialOk;
}

const termios* SerialWorkingSettings(int port) {
    return in_table(port) ? &newtio[port] : nullptr;
}

termios* serial_internal::working_settings(int port) {
    return in_table(port) ? &newtio[port] : nullptr;
}
