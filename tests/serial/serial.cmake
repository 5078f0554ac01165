# Serial port module on pseudo-terminals: ports 0 and 1 are mapped to fresh ptys through the
# test build's device names, so no test touches /dev/ttyM*.
add_executable(serial_tests
  ${CMAKE_CURRENT_LIST_DIR}/port_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_io_test.cpp)
target_link_libraries(serial_tests PRIVATE serial test_serial_devices test_pty GTest::gtest_main)
gtest_discover_tests(serial_tests PROPERTIES TIMEOUT 60)
