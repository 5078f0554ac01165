# The device lock between collections, on pseudo-terminals mapped to ports 0 and 1 (no
# /dev/ttyM* links, so no lock on the device names).
add_executable(port_lock_tests ${CMAKE_CURRENT_LIST_DIR}/port_lock_test.cpp)
target_link_libraries(port_lock_tests PRIVATE serial test_serial_devices test_pty GTest::gtest_main)
gtest_discover_tests(port_lock_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
