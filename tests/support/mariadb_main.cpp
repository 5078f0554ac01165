// The main of test programs that use the private MariaDB server.
#include "mariadb_server.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    add_mariadb_environment();
    return RUN_ALL_TESTS();
}
