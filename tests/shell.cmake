# Desktop-shell suites (LABELS shell).
#  - shell_tests: the browser opener and the port wait with real processes and sockets on loopback.
#  - shell_mdns_namespace: mDNS publication against the real Avahi responder in network
#    namespaces of its own (root; reported as skipped otherwise).
#  - shell_window_xvfb(_deb): the installed program's window under Xvfb, its close and abort
#    paths, from `cmake --install` and from the .deb (root, for the namespaces that check the
#    withdrawal; skipped otherwise).
file(GLOB TALLYRIG_SHELL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/*_test.cc)
add_executable(tallyrig_shell_tests ${TALLYRIG_SHELL_TESTS})
target_link_libraries(tallyrig_shell_tests PRIVATE tallyrig_test_support GTest::gtest_main)
add_dependencies(tallyrig_shell_tests tallyrig)
gtest_discover_tests(tallyrig_shell_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS shell TIMEOUT 60)

add_test(NAME shell_mdns_namespace
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shell/mdns_test.sh $<TARGET_FILE:tallyrig>)
set_tests_properties(shell_mdns_namespace PROPERTIES
  LABELS shell SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL ON)

if(TARGET tallyrig_window)
  add_executable(tallyrig_xshot shell/xshot.cc)
  target_link_libraries(tallyrig_xshot PRIVATE PkgConfig::DESKTOP_WINDOW X11)
  add_test(NAME shell_window_xvfb
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_test.sh
            ${PROJECT_BINARY_DIR} $<TARGET_FILE:tallyrig_xshot>)
  set_tests_properties(shell_window_xvfb PROPERTIES
    LABELS shell SKIP_RETURN_CODE 77 TIMEOUT 150 RUN_SERIAL ON)
  # The same from the Debian package.
  add_test(NAME shell_window_xvfb_deb
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_test.sh
            ${PROJECT_BINARY_DIR} $<TARGET_FILE:tallyrig_xshot> deb)
  set_tests_properties(shell_window_xvfb_deb PROPERTIES
    LABELS shell SKIP_RETURN_CODE 77 TIMEOUT 150 RUN_SERIAL ON)
endif()
