# Installed layout (the program's packaged mode) and the Debian package.
#   <prefix>/bin/tallyrig
#   <prefix>/lib/tallyrig/tallyrig-window.so      the desktop-window module
#   <prefix>/share/tallyrig/templates, static      the dashboard (static/ with its vendor/ folder)
#   <prefix>/share/applications/tallyrig.desktop
#   <prefix>/share/icons/hicolor/scalable/apps/tallyrig.svg
# The program knows it is installed by <prefix>/share/tallyrig/templates beside <prefix>/bin,
# and then keeps its data in ~/.config/tallyrig.
include(GNUInstallDirs)

install(TARGETS tallyrig RUNTIME DESTINATION bin)
if(TARGET tallyrig_window)
  install(TARGETS tallyrig_window LIBRARY DESTINATION lib/tallyrig)
endif()

# The folders themselves always exist in an installed tree (they mark it as installed); their
# contents come from the source tree as they are at install time, after the build has copied the
# vendored browser libraries into static/vendor.
install(DIRECTORY DESTINATION share/tallyrig/templates)
install(DIRECTORY DESTINATION share/tallyrig/static)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/templates/ DESTINATION share/tallyrig/templates OPTIONAL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static/ DESTINATION share/tallyrig/static OPTIONAL)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/tallyrig.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tallyrig.svg
        DESTINATION share/icons/hicolor/scalable/apps)

set(CPACK_PACKAGE_NAME tallyrig)
set(CPACK_PACKAGE_VENDOR "Tallyrig")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Watch and tune a fleet of Bitaxe miners from your desktop")
set(CPACK_PACKAGE_DESCRIPTION
  "Tallyrig polls each Bitaxe miner on your network every few seconds, keeps its recent history,
derives efficiency and error figures with tuning recommendations, logs samples to daily CSV
files and shows it all in a dashboard window (also served to browsers on the LAN).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tallyrig developers <dev@tallyrig.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The responder that announces the dashboard, and the opener used from a source checkout.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
