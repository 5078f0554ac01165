# The real run program from end to end, with the simulated instrument linked at /dev/ttyM0 and
# /dev/ttyM1 and the test suite's own database server: one CTest test for the program (one
# server), holding the lock on the device names.
add_executable(e2e_tests ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/sim_process.cpp)
target_include_directories(e2e_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(e2e_tests PRIVATE test_mariadb_main test_pty test_support GTest::gtest)
target_compile_definitions(
  e2e_tests PRIVATE SIM_INSTRUMENT_PATH="$<TARGET_FILE:sim-instrument>"
                    SAMPLE_REPORT_PATH="${PROJECT_SOURCE_DIR}/tools/sim-instrument/sample-report.txt")
add_dependencies(e2e_tests run sim-instrument)
add_test(NAME e2e_tests COMMAND e2e_tests)
set_tests_properties(e2e_tests PROPERTIES RESOURCE_LOCK serial_devices TIMEOUT 600 LABELS mariadb)
