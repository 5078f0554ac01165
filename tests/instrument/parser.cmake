# Report parser: normalisation rules and arbitrary replies, without a database.
add_executable(parser_rules_tests ${CMAKE_CURRENT_LIST_DIR}/parser_rules_test.cpp)
target_link_libraries(parser_rules_tests PRIVATE instrument test_support GTest::gtest_main)
gtest_discover_tests(parser_rules_tests)
