# The Debian packages made by cpack from this build tree, unpacked with dpkg -x and started from
# there, and `cmake --install` into a staging folder. One ctest test, since the packages are made
# once for all of its cases. Not in the sanitizer builds: they are never shipped (their packages
# would depend on the sanitizer runtimes), and the install and package rules are the same in every
# build tree.
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Sanitize|Tsan)$")
  add_executable(quarrydon_package_tests ${CMAKE_CURRENT_LIST_DIR}/package/package_test.cpp)
  target_link_libraries(quarrydon_package_tests PRIVATE quarrydon_test_support GTest::gtest_main)
  target_compile_definitions(quarrydon_package_tests PRIVATE
    QUARRYDON_CPACK_CONFIG="${PROJECT_BINARY_DIR}/CPackConfig.cmake"
    QUARRYDON_BUILD_DIR="${PROJECT_BINARY_DIR}" QUARRYDON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(quarrydon_package_tests quarrydon-launcher tarnovexilium quarrydon-publish
                   quarrydon_man_pages)
  add_test(NAME package.deb COMMAND quarrydon_package_tests)
  set_tests_properties(package.deb PROPERTIES TIMEOUT 240 LABELS package)
endif()
