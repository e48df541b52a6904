# The window under Xvfb: the built launcher in capture mode and driven with xdotool. Each test
# starts its own X server; a machine without Xvfb, xdotool or ImageMagick skips them (exit 77).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(quarrydon_window_tests
  ${CMAKE_CURRENT_LIST_DIR}/window/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/window/xvfb_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window/standin_window_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window/failure_window_test.cpp)
target_link_libraries(quarrydon_window_tests PRIVATE quarrydon_test_support quarrydon_ui
                      PkgConfig::PNG PkgConfig::X11 GTest::gtest)
add_dependencies(quarrydon_window_tests quarrydon-launcher tarnovexilium quarrydon-publish)
gtest_discover_tests(quarrydon_window_tests TEST_PREFIX "window." DISCOVERY_TIMEOUT 60
  PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS window)
