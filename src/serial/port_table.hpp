// Serial port table: which of the two ports /dev/ttyM0 and /dev/ttyM1 this
// process holds open, the settings each device had when it was opened, and
// the working settings the collector applies.
#pragma once

// Returns the descriptor of the open port, or -1 when it is not open.
int FindFD(int port);

// Opens /dev/ttyM<port> in the base settings; returns the descriptor, or -2 when the port is
// already open or the device cannot be opened.
int SerialOpen(int port);

// Restores the saved settings and closes the port; returns 0, or -1 when it is not open.
int SerialClose(int port);
