# Store and export tests, against the private MariaDB server, the real /usr/bin/mysql and /bin/cp.
add_executable(store_tests ${CMAKE_CURRENT_LIST_DIR}/fixture_smoke_test.cpp)
target_link_libraries(store_tests PRIVATE store test_mariadb_main)
collector_add_db_test(store_tests)
