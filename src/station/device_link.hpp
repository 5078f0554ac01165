// Links at the collector's fixed device names (/dev/ttyM0, /dev/ttyM1) that point at a
// pseudo-terminal's slave, for the simulated instrument and the tests.
//
// The rule that keeps a real serial port safe: a link is made at a path only when nothing is
// there, or when a symbolic link into /dev/pts/ is there whose pseudo-terminal is gone (a
// leftover of an earlier run; only pseudo-terminal tools make those). Anything else (a real
// device, a file, a folder, another link, a link to a live pseudo-terminal that another run
// may be using) is never touched; a link that already names the terminal being linked counts
// as a leftover, since pseudo-terminal numbers are used again. A free path is linked with
// symlink(), which replaces nothing that appeared meanwhile; a leftover is replaced in one step by
// a link made under a temporary name and renamed over it. A link is removed only while it still
// points at the target it was made for, so a link someone else put there meanwhile stays.
//
// Results: 0 or 1 as each function says below, -1 when the rule refuses or a system call
// failed; then `why`, when given, says which.
#pragma once

#include <string>

inline constexpr int kLinkFree = 0;     // nothing at the path
inline constexpr int kLinkLeftover = 1; // a leftover link, may be replaced
inline constexpr int kLinkRefused = -1; // refused or failed

// Whether the rule lets a link be made at `path`: kLinkFree, kLinkLeftover or kLinkRefused.
int device_link_check(const std::string& path, std::string* why);
// Makes `path` a symbolic link to `target` under the rule: 0 made, kLinkRefused otherwise.
int device_link_make(const std::string& path, const std::string& target, std::string* why);
// Removes the link at `path` when it points at `target`: 0 removed, kLinkRefused otherwise.
int device_link_remove(const std::string& path, const std::string& target);
// The target of the symbolic link at `path`, or empty when it is none.
std::string device_link_target(const std::string& path);
