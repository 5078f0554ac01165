# The private MariaDB server for tests that use a database (see mariadb_server.hpp).
add_library(test_mariadb STATIC ${CMAKE_CURRENT_LIST_DIR}/mariadb_server.cpp)
target_include_directories(test_mariadb PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                           PRIVATE ${PROJECT_SOURCE_DIR}/src/store)
target_link_libraries(test_mariadb PUBLIC test_support control mariadb_client GTest::gtest)
target_compile_definitions(test_mariadb
                           PRIVATE COLLECTOR_SCHEMA_PATH="${PROJECT_SOURCE_DIR}/db/schema.sql")

# A gtest main that installs the private server before the program's tests.
add_library(test_mariadb_main STATIC ${CMAKE_CURRENT_LIST_DIR}/mariadb_main.cpp)
target_link_libraries(test_mariadb_main PUBLIC test_mariadb)

# collector_add_db_test(TARGET [TIMEOUT seconds]): one CTest test per program, so that one
# server serves all of its test cases.
function(collector_add_db_test target)
  cmake_parse_arguments(arg "" "TIMEOUT" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS mariadb)
endfunction()
