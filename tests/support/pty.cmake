# Pseudo-terminal pairs and device-name links for serial tests (pty_pair.hpp).
add_library(test_pty STATIC ${CMAKE_CURRENT_LIST_DIR}/pty_pair.cpp)
target_include_directories(test_pty PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(test_pty PUBLIC test_support GTest::gtest util)
