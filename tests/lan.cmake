# LAN discovery inside network namespaces: a fake miner that binds a given address, and the test
# that builds two namespaces joined by a veth pair and scans the service's /24 there. Needs root
# and iproute2; it exits 77 (reported as skipped, with the reason) where it cannot run.
add_executable(tallyrig_fake_miner ${CMAKE_CURRENT_SOURCE_DIR}/netns/fake_miner.cc)
target_link_libraries(tallyrig_fake_miner PRIVATE
  PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)

add_executable(tallyrig_netns_tests ${CMAKE_CURRENT_SOURCE_DIR}/netns/lan_scan_netns_test.cc)
target_link_libraries(tallyrig_netns_tests PRIVATE tallyrig_test_support GTest::gtest)
target_compile_definitions(tallyrig_netns_tests PRIVATE
  TALLYRIG_FAKE_MINER_BIN="$<TARGET_FILE:tallyrig_fake_miner>")
add_dependencies(tallyrig_netns_tests tallyrig tallyrig_fake_miner)

add_test(NAME lan_scan_netns COMMAND tallyrig_netns_tests)
# Serial: the scan's timing figure is printed, and a busy machine would only blur it.
set_tests_properties(lan_scan_netns PROPERTIES
  LABELS netns SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
