#include "port_io.hpp"

#include "port_table.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// A read or write result as the int the port operations give. Linux moves at most about
// 2 GiB per call, so nothing is lost; the clamp only keeps the conversion well defined.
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
