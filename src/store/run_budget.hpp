// The run's time budget.
//
// All database and client work of one run shares one budget that is counted from the run's
// start, so that a server that stalls (a table that another session holds locked, a server
// that stops answering) or a client that hangs cannot keep the run going: every run ends
// within run_budget_seconds() of its start, with the log lines of what failed.
//
// Out of the whole budget, the database work (duplicate checks, inserts and the export
// client) must be done kEndReserveSeconds before its end; the copy program may use the time
// up to kCopyReserveSeconds before the end, and what is left after that is for setting the
// serial line up and ending. Each connection takes at most a third of the time that is left
// for database work, for connecting, for every read and write, and for the statement on the
// server, so that a connection cannot outlast what is left even when each of its steps
// waits as long as it may.
#pragma once

#include <chrono>

// The whole budget of a run, in seconds from its start.
inline constexpr int kRunBudgetSeconds = 180;
// Seconds before the end of the budget by which the database work must be done.
inline constexpr int kEndReserveSeconds = 10;
// Seconds before the end of the budget by which the copy must be done.
inline constexpr int kCopyReserveSeconds = 3;

// The whole budget in seconds: kRunBudgetSeconds. Defined on its own in run_budget_seconds.cpp,
// so that a test build of the program can link a shorter one in its place.
int run_budget_seconds();

// The budget counts again from now (for test programs that do many runs' work in one
// process; the program itself counts from its start).
void restart_run_clock();

// Seconds left for database work (negative when it is used up).
double db_seconds_left();
// Seconds left for the copy program (negative when it is used up).
double copy_seconds_left();

// Whole seconds that one database connection may wait in each step: a third of what is
// left for database work, rounded down; 0 when not even one second is left.
unsigned int connection_step_seconds();
