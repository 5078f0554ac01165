# Serial port module on pseudo-terminals: ports 0 and 1 are mapped to fresh ptys through the
# test build's device names, so these tests never touch /dev/ttyM*.
add_executable(serial_tests
  ${CMAKE_CURRENT_LIST_DIR}/port_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_io_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_fixture_test.cpp)
target_link_libraries(serial_tests PRIVATE serial test_serial_devices test_pty GTest::gtest_main)
gtest_discover_tests(serial_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# The program's fixed names, with ptys linked at /dev/ttyM0 and /dev/ttyM1.
add_executable(serial_device_name_tests ${CMAKE_CURRENT_LIST_DIR}/device_name_test.cpp)
target_link_libraries(serial_device_name_tests PRIVATE serial serial_devices test_pty
                                                       GTest::gtest_main)
gtest_discover_tests(serial_device_name_tests DISCOVERY_TIMEOUT 60
                     PROPERTIES RESOURCE_LOCK serial_devices TIMEOUT 60)
