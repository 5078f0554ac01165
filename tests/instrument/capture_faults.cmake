# The dialogue on a port that another collection holds, and with a calendar clock that steps
# (capture_clock_test.cpp replaces the process's calendar-time functions, so these tests run
# in a program of their own). Pseudo-terminals mapped through test_serial_devices, no
# /dev/ttyM* links; each case takes 2 to 6 s and is discovered on its own.
add_executable(capture_fault_tests ${CMAKE_CURRENT_LIST_DIR}/capture_port_held_test.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/capture_clock_test.cpp)
target_link_libraries(capture_fault_tests PRIVATE instrument test_serial_devices test_pty
                                                  GTest::gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(capture_fault_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 90)
