# The differential test of parse_url against Node's URL class: url_probe parses what compare.mjs
# sends it, and compare.mjs compares field by field with `new URL(input)`. Skipped without node.
add_executable(quarrydon_url_probe ${CMAKE_CURRENT_LIST_DIR}/tools/url_probe.cpp)
target_link_libraries(quarrydon_url_probe PRIVATE quarrydon_core)
add_test(NAME url_oracle.node
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/url_oracle/run.sh $<TARGET_FILE:quarrydon_url_probe>)
set_tests_properties(url_oracle.node PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS url_oracle)
