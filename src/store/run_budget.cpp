/*
 * Measures what is left of the run on a steady clock, so a changed system time does not move the
 * deadlines.
 */
#include "run_budget.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Taken while the program starts up, before main: the run's start.
Clock::time_point run_start = Clock::now();

double seconds_left(int reserve) {
    const auto end = run_start + std::chrono::seconds(run_budget_seconds() - reserve);
    return std::chrono::duration<double>(end - Clock::now()).count();
}

} // namespace

void restart_run_clock() {
    run_start = Clock::now();
}

double db_seconds_left() {
    return seconds_left(kEndReserveSeconds);
}

double copy_seconds_left() {
    return seconds_left(kCopyReserveSeconds);
}

unsigned int connection_step_seconds() {
    const double left = db_seconds_left();
    // With 50 s gone of 180, 120 s are left and a step gets 40. Below 3 s, negative values
    // included, the cast is skipped and 0 returned.
    return left >= 3 ? static_cast<unsigned int>(left / 3) : 0U;
}
