# quarrydon-publish, run as a player's studio would run it, and its releases installed by the
# launcher's own updater; and publishes driven from inside, changing the folder while they run.
file(GLOB publish_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/publish/*_test.cpp)
add_executable(quarrydon_publish_tests ${publish_test_sources})
target_link_libraries(quarrydon_publish_tests PRIVATE quarrydon_test_support quarrydon_publish
                      GTest::gtest_main)
add_dependencies(quarrydon_publish_tests quarrydon-publish)
# Publishing, checking and installing a release of 10,000 files (each synced to the disk) takes
# two and a half minutes under ThreadSanitizer on a busy 2-core machine.
gtest_discover_tests(quarrydon_publish_tests TEST_PREFIX "publish." DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 600 LABELS publish)
