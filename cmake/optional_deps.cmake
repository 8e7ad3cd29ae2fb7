# Platform pieces of the desktop shell, each optional: the program builds without them and then
# says at run time that the piece is missing.
#   avahi-client              mDNS publication through the system's Avahi daemon
#   gtk+-3.0, webkit2gtk-4.1  the native window of the installed program, built as the loadable
#                             module tallyrig-window.so so that only a run that shows the window
#                             loads GTK and WebKit (and the threads WebKit starts when loaded)

pkg_check_modules(AVAHI_CLIENT avahi-client)
if(AVAHI_CLIENT_FOUND)
  # Avahi's flags go on its own source file only, so that the library's shared precompiled
  # header stays usable by the test binaries.
  set(avahi_source ${PROJECT_SOURCE_DIR}/src/shell/mdns_avahi.cc)
  set_property(SOURCE ${avahi_source} APPEND PROPERTY COMPILE_OPTIONS ${AVAHI_CLIENT_CFLAGS})
  set_property(SOURCE ${avahi_source} APPEND PROPERTY COMPILE_DEFINITIONS TALLYRIG_HAVE_AVAHI=1)
  set_property(SOURCE ${avahi_source} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  target_link_libraries(tallyrig_core PRIVATE ${AVAHI_CLIENT_LINK_LIBRARIES})
else()
  message(STATUS "avahi-client not found: the program will not publish itself by mDNS")
endif()

# The window module's source is not part of the core library.
set(window_source ${PROJECT_SOURCE_DIR}/src/shell/window_gtk.cc)
get_target_property(core_sources tallyrig_core SOURCES)
list(REMOVE_ITEM core_sources ${window_source})
set_property(TARGET tallyrig_core PROPERTY SOURCES ${core_sources})
target_link_libraries(tallyrig_core PUBLIC ${CMAKE_DL_LIBS})

set(TALLYRIG_HAVE_WINDOW OFF)
if(NOT TALLYRIG_UNIT_ONLY)
  pkg_check_modules(DESKTOP_WINDOW IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  if(DESKTOP_WINDOW_FOUND)
    add_library(tallyrig_window MODULE ${window_source})
    target_include_directories(tallyrig_window PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tallyrig_window PRIVATE PkgConfig::DESKTOP_WINDOW)
    # Found by the program beside itself in the build tree, in <prefix>/lib/tallyrig installed.
    set_target_properties(tallyrig_window PROPERTIES
      PREFIX "" OUTPUT_NAME tallyrig-window
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
      CXX_VISIBILITY_PRESET hidden)
    set(TALLYRIG_HAVE_WINDOW ON)
    # Built with the program (whose target is defined after this file).
    cmake_language(DEFER CALL add_dependencies tallyrig tallyrig_window)
  else()
    message(STATUS "gtk+-3.0 or webkit2gtk-4.1 not found: the installed program has no window")
  endif()
endif()
