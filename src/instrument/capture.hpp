// Report request and capture.
#pragma once

#include <array>
#include <cstddef>

inline constexpr std::size_t kReplySize = 2000; // one zero-terminated text of at most 1999

using ReplyBuffer = std::array<char, kReplySize>;

// The process-wide reply buffer, empty at start.
ReplyBuffer& sResult();

// Sets up the port; mode 0 also requests and captures the reply into sResult.
// Returns 0 (reply captured, or set-up done) or 1 (no usable reply).
int RS_transmit(int port, int speed, int parity, int databits, int stopbits, int mode);
