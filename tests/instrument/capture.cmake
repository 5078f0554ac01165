# Request and capture on pseudo-terminals, mapped to the ports through test_serial_devices (no
# /dev/ttyM* links, so no lock). Each case takes 2 to 4 s; discovered one by one so that ctest -j
# runs them side by side.
add_executable(capture_tests ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp)
target_link_libraries(capture_tests PRIVATE instrument test_serial_devices test_pty
                                            GTest::gtest_main)
gtest_discover_tests(capture_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 90)
