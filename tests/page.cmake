# The launcher page in Debian's Chromium (playwright-core under node's test runner), against the
# built launcher and a fake account service. Skipped, with the reason printed, when node, Chromium
# or tests/page/node_modules is missing.
add_test(NAME page.browser COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/page/run.sh)
set_tests_properties(page.browser PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 480
  LABELS page
  ENVIRONMENT "QUARRYDON_LAUNCHER=$<TARGET_FILE:quarrydon-launcher>")
