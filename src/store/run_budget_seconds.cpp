// The whole budget of a run. Alone in its file: a test build of the program links a shorter
// one in its place, and nothing else may live here.
#include "run_budget.hpp"

int run_budget_seconds() {
    return kRunBudgetSeconds;
}
