#include "capture.hpp"

#include "line_settings.hpp"
#include "port_io.hpp"
#include "port_table.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <thread>

namespace {

ReplyBuffer reply{};

constexpr char kRequest = 'e';
constexpr char kEndMarker = 'o';
constexpr std::size_t kReceiveSize = 11;
constexpr double kWindowSeconds = 2.0;
// Longest wait of one pass. A pass that finds nothing waiting would otherwise come round
// again at once and keep a core busy for the whole window; this keeps the passes and the
// window as they are, only without the busy loop.
constexpr auto kPassWait = std::chrono::milliseconds(20);

// Waits until input is waiting on the port, or at most kPassWait. A descriptor that reports
// hang-up or an error returns at once from poll, so the rest of the wait is slept instead.
void wait_for_input(int port) {
    const auto until = std::chrono::steady_clock::now() + kPassWait;
    pollfd pfd{FindFD(port), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(kPassWait.count()));
    if (ready > 0 && (pfd.revents & POLLIN) == 0) {
        std::this_thread::sleep_until(until);
    }
}

// Appends `count` received bytes to the reply, up to a zero byte among them and as long as
// the reply stays within its 1999 characters.
void append(const char* bytes, std::size_t count) {
    std::size_t length = std::strlen(reply.data());
    for (std::size_t i = 0; i < count && bytes[i] != '\0' && length < kReplySize - 1; ++i) {
        reply[length++] = bytes[i];
    }
    reply[length] = '\0';
}

bool begins_like_a_reply() {
    return reply[0] == 'e' || reply[0] == 'r';
}

// Ends the reply right after its first end marker; false when there is none yet.
bool cut_at_end_marker() {
    char* marker = std::strchr(reply.data(), kEndMarker);
    if (marker == nullptr) {
        return false;
    }
    marker[1] = '\0';
    return true;
}

} // namespace

ReplyBuffer& sResult() {
    return reply;
}

int RS_transmit(int port, int speed, int parity, int databits, int stopbits, int mode) {
    // A port that cannot be opened or set up shows later, as a missing reply.
    SerialClose(port);
    SerialOpen(port);
    SerialSetParam(port, parity, databits, stopbits);
    SerialSetSpeed(port, static_cast<std::uint32_t>(speed));
    if (mode != 0) {
        return 0;
    }

    SerialWrite(port, &kRequest, 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const std::time_t start = std::time(nullptr);
    std::time_t last = start;
    for (;;) {
        // The test looks at the reading of the pass before, so one more read follows the
        // reading that reached the end of the window.
        if (std::difftime(last, start) >= kWindowSeconds) {
            SerialClose(port);
            return 0;
        }
        last = std::time(nullptr);

        wait_for_input(port);
        char received[kReceiveSize];
        const int count = SerialNonBlockRead(port, received, sizeof received);
        if (count > 0) {
            append(received, static_cast<std::size_t>(count));
        }

        if (!begins_like_a_reply()) {
            return 1;
        }
        if (cut_at_end_marker()) {
            SerialClose(port);
            return 0;
        }
    }
}
