# Store and export tests, against the private MariaDB server, the real /usr/bin/mysql and /bin/cp.
add_executable(store_tests
  ${CMAKE_CURRENT_LIST_DIR}/fixture_smoke_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measurement_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export_test.cpp)
target_link_libraries(store_tests PRIVATE store test_mariadb_main)
target_compile_definitions(store_tests
                           PRIVATE COLLECTOR_SCHEMA_PATH="${PROJECT_SOURCE_DIR}/db/schema.sql")
collector_add_db_test(store_tests)
