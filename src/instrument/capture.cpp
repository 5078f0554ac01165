#include "capture.hpp"

#include "line_settings.hpp"
#include "port_io.hpp"
#include "port_table.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <thread>

namespace {

ReplyBuffer reply{};

constexpr char kRequest = 'e';
constexpr char kEndMarker = 'o';
constexpr std::size_t kReceiveSize = 11;
constexpr std::int64_t kWindowSeconds = 2;
// Longest wait of one pass. A pass that finds nothing waiting would otherwise come round
// again at once and keep a core busy for the whole window; this keeps the passes and the
// window as they are, only without the busy loop.
constexpr auto kPassWait = std::chrono::milliseconds(20);

// The capture window's clock: whole seconds of a clock that only moves forward at the pace of
// real time. Calendar time is set from the network after boot, often during the first runs,
// and a step of it would stretch the window by as much as it steps back or cut the reply
// when it steps forward; readings in whole seconds keep the window's length as it is (more
// than one and at most two seconds, depending on where in its second the first reading fell).
std::int64_t window_seconds() {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    using std::chrono::steady_clock;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

// Until input is waiting on the port, or at most kPassWait.
void wait_for_input(int port) {
    pollfd pfd{FindFD(port), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(kPassWait.count()));
}

// A pass that brought nothing lasts as long as a pass that waited for input in vain. poll
// reports a line that has hung up (an adapter pulled out, the other side of a pseudo-terminal
// closed), or a descriptor in error, at once and every read then gives 0 or fails, so without
// this the passes would run back to back for the rest of the window.
void finish_empty_pass(std::chrono::steady_clock::time_point pass_start) {
    std::this_thread::sleep_until(pass_start + kPassWait);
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
        return kTransmitDone;
    }

    SerialWrite(port, &kRequest, 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const std::int64_t start = window_seconds();
    std::int64_t last = start;
    for (;;) {
        // The test looks at the reading of the pass before, so one more read follows the
        // reading that reached the end of the window.
        if (last - start >= kWindowSeconds) {
            SerialClose(port);
            return kTransmitDone;
        }
        last = window_seconds();

        const auto pass_start = std::chrono::steady_clock::now();
        wait_for_input(port);
        char received[kReceiveSize];
        const int count = SerialNonBlockRead(port, received, sizeof received);
        if (count > 0) {
            append(received, static_cast<std::size_t>(count));
        } else {
            finish_empty_pass(pass_start);
        }

        if (!begins_like_a_reply()) {
            return kTransmitNoReply;
        }
        if (cut_at_end_marker()) {
            SerialClose(port);
            return kTransmitDone;
        }
    }
}
