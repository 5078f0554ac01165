// Serial port table: which of the two ports (index 0 and 1, the device nodes that
// serial_device_path gives: /dev/ttyM0 and /dev/ttyM1 in the program) this process holds
// open, the settings each device had when it was opened, and the working settings the
// collector applies.
//
// SerialOpen saves the device's settings and puts it into the base settings: raw 8-bit
// characters, no parity, 1 stop bit, 9600 bit/s, receiver on, modem lines ignored, a read
// satisfied by one byte (VMIN 1, VTIME 0); input that arrived before the open is discarded.
// SerialSetSpeed and SerialSetParam (line_settings.hpp) edit the working settings in place, so
// their edits accumulate until the next SerialOpen rebuilds them. SerialClose puts the saved
// settings back. Every other serial operation looks its port up with FindFD first and does
// nothing for a port that is not open. Port indexes other than 0 and 1 are never open: they
// touch no table entry and no device. Single-threaded; nothing is logged here.
//
// Results of every serial operation (this header, line_settings.hpp and port_io.hpp): on
// success a descriptor, a count or kSerialOk; kSerialFailed when the port is not open or a
// system call failed; kSerialOpenFailed when SerialOpen finds the port open or cannot open the
// device. The serial module logs nothing and retries nothing: its callers decide what a failure
// means, and many results are not examined at all.
#pragma once

#include <termios.h>

inline constexpr int kSerialOk = 0;
inline constexpr int kSerialFailed = -1;     // not open, or a system call failed
inline constexpr int kSerialOpenFailed = -2; // SerialOpen: open already, or no device

// The descriptor of the open port, or kSerialFailed when it is not open (or not 0 or 1).
int FindFD(int port);

// Opens the port's device in the base settings; the descriptor, or kSerialOpenFailed when the
// port is already open (nothing touched), the device cannot be opened, another process holds
// it (see below), or the index is not 0 or 1. Settings that cannot be read or applied (not a
// terminal) do not fail the open.
//
// An open port holds an exclusive advisory lock (flock) on its device, taken right after the
// open and before the settings are read, input is flushed or anything is applied; a device
// whose lock another open descriptor holds (another collection, whoever started it) is closed
// again untouched and counts as a device that cannot be opened. SerialClose gives the lock up.
int SerialOpen(int port);

// Puts the saved settings back and closes the port; kSerialOk, or kSerialFailed when the port
// is not open.
int SerialClose(int port);

// Read-only view of the port's working settings (what SerialOpen, SerialSetSpeed and
// SerialSetParam last built), for inspection by tests: a pseudo-terminal does not keep the
// data bits and parity it is given. nullptr for an index other than 0 and 1.
const termios* SerialWorkingSettings(int port);
