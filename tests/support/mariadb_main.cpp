// The main of test programs that use the private MariaDB server.
#include "mariadb_server.hpp"
#include "run_budget.hpp"

#include <gtest/gtest.h>

namespace {

// Each test does the work of a run of its own: the run's time budget counts from its start.
class RunClockPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { restart_run_clock(); }
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    add_mariadb_environment();
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunClockPerTest);
    return RUN_ALL_TESTS();
}
