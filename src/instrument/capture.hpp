// Report request and capture: the collector's whole dialogue with the instrument.
//
// Each call closes the configured port if this process holds it, opens it afresh and applies
// the configured framing and speed. In request mode it then sends the one-byte request "e",
// gives the instrument two seconds to start answering and collects the answer into the reply
// buffer in passes, each waiting at most a few milliseconds for input before a non-blocking
// read, until the first lowercase "o" (the end marker, kept; what follows is dropped) or until
// a capture window of whole clock seconds closes. A pass whose read brings nothing lasts that
// whole wait, also on a line that has hung up. The window is measured on the monotonic clock,
// so a step of the calendar time neither stretches nor cuts it. The reply buffer is never
// cleared here: it is filled once per process and then handed to the parser.
//
// A port that another process holds (another collection) does not open (port_table.hpp): the
// line is left alone, and request mode ends with kTransmitNoReply as for a missing reply.
//
// Results: kTransmitDone when a reply, as far as it arrived, is in the reply buffer (and
// always in set-up mode), kTransmitNoReply when there is none to parse. A port that cannot be
// opened or set up is not a result of its own: it shows as a missing reply. Nothing is logged
// here; the run logs a missing reply.
#pragma once

#include <array>
#include <cstddef>

inline constexpr std::size_t kReplySize = 2000; // one zero-terminated text of at most 1999

using ReplyBuffer = std::array<char, kReplySize>;

inline constexpr int kTransmitDone = 0;
inline constexpr int kTransmitNoReply = 1;

// The process-wide reply buffer, all zeros at process start.
ReplyBuffer& sResult();

// Sets up the port (mode != 0: and leaves it open; kTransmitDone). Mode 0 also requests and
// captures the reply: kTransmitDone when the end marker arrived or the window closed (port
// closed, saved settings restored), kTransmitNoReply when the reply is missing at the first
// read or does not begin with "e" or "r" (port left open).
int RS_transmit(int port, int speed, int parity, int databits, int stopbits, int mode);
