# Every libFuzzer target in fuzz/ (fuzz/NAME_fuzz.cpp) is also built with the normal compiler
# against a small driver and run over its saved corpus (fuzz/corpus/NAME/) as the test fuzz.NAME.
# The real fuzzers need clang; see fuzz/build.sh.
file(GLOB fuzz_targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(target_source IN LISTS fuzz_targets)
  get_filename_component(target_file ${target_source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" fuzz_name ${target_file})
  set(regression quarrydon_fuzz_${fuzz_name}_regression)
  add_executable(${regression} ${target_source} ${PROJECT_SOURCE_DIR}/fuzz/regression_main.cpp)
  target_link_libraries(${regression} PRIVATE quarrydon_core)
  add_test(NAME fuzz.${fuzz_name}
           COMMAND ${regression} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${fuzz_name})
  # The account answers' corpus (2,000 inputs, each a real request on loopback) takes well over
  # a minute under AddressSanitizer on a busy 2-core machine.
  set_tests_properties(fuzz.${fuzz_name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endforeach()
