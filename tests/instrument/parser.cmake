# Report parser: normalisation rules and arbitrary replies, without a database.
add_executable(parser_rules_tests ${CMAKE_CURRENT_LIST_DIR}/parser_rules_test.cpp)
target_link_libraries(parser_rules_tests PRIVATE instrument test_support GTest::gtest_main)
gtest_discover_tests(parser_rules_tests)

# Whole replies through the real store and export: one private database server per program.
if(TARGET test_mariadb_main AND COMMAND collector_add_db_test)
  add_executable(parser_store_tests ${CMAKE_CURRENT_LIST_DIR}/parser_store_test.cpp)
  target_link_libraries(parser_store_tests PRIVATE instrument test_mariadb_main)
  collector_add_db_test(parser_store_tests)
endif()
