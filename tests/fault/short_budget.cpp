// A test build of the program: the whole time budget of a run is SHORT_BUDGET_SECONDS instead
// of three minutes, so that tests of a stalled database end in reasonable time. Linked in
// place of the store's own run_budget_seconds.cpp.
#include "run_budget.hpp"

int run_budget_seconds() {
    return SHORT_BUDGET_SECONDS;
}
