// The one exit policy of the project's programs (run's own statuses are its own, run(8)).
//
// A tool says with its status whether the thing it checked or did went well, and a wrong call or
// a failure of the tool itself is never mistaken for a failed check: a script or a monitoring
// job that calls it can tell "the station is not sound" from "the check could not run".
#pragma once

// The checked thing is sound, or the command did what it was asked.
inline constexpr int kExitOk = 0;
// The checked thing failed (a check found a fault, a change was refused for what it found).
inline constexpr int kExitFailed = 1;
// Wrong use (an unknown option, a missing or malformed argument), or the tool could not do its
// work at all (no settings, no server, a file it cannot write).
inline constexpr int kExitUsage = 2;
