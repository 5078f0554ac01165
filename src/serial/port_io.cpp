#include "port_io.hpp"

#include "port_table.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The result of a read or write as the int the port operations give; a count never exceeds
// what fits, since the callers' buffers are small, but a larger one is clamped rather than
// wrapped.
int as_result(ssize_t n) {
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

} // namespace

int SerialWrite(int port, const void* data, std::size_t count) {
    const int fd = FindFD(port);
    if (fd < 0) {
        return fd;
    }
    return as_result(::write(fd, data, count));
}

int SerialBlockRead(int port, void* buf, std::size_t count) {
    const int fd = FindFD(port);
    if (fd < 0) {
        return fd;
    }
    ::fcntl(fd, F_SETFL, 0);
    return as_result(::read(fd, buf, count));
}

int SerialNonBlockRead(int port, void* buf, std::size_t count) {
    const int fd = FindFD(port);
    if (fd < 0) {
        return fd;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return as_result(::read(fd, buf, count));
}

int SerialDataInInputQueue(int port) {
    const int fd = FindFD(port);
    if (fd < 0) {
        return fd;
    }
    int count = 0;
    ::ioctl(fd, FIONREAD, &count);
    return count;
}
