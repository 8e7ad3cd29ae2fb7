# Browser tests: node's test runner drives Debian's Chromium (playwright-core from node_modules)
# against the real service and the miner simulator. Included from tests/CMakeLists.txt.
find_program(TALLYRIG_NODE node)
if(TALLYRIG_NODE AND TARGET tallyrig-sim)
  add_test(NAME browser
           COMMAND ${TALLYRIG_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/browser/
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(browser PROPERTIES
    LABELS browser
    TIMEOUT 360
    ENVIRONMENT "TALLYRIG_BIN=$<TARGET_FILE:tallyrig>;TALLYRIG_SIM_BIN=$<TARGET_FILE:tallyrig-sim>;TALLYRIG_BUILD_DIR=${PROJECT_BINARY_DIR}")
elseif(NOT TALLYRIG_NODE)
  message(WARNING "node not found: the browser tests are not registered (run scripts/install-deps)")
endif()
