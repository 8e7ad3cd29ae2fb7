# Platform pieces of the desktop shell, each optional: the program builds without them and then
# says at run time that the piece is missing.
#   avahi-client              mDNS publication through the system's Avahi daemon
#   gtk+-3.0, webkit2gtk-4.1  the native window of the installed program
# Their compile flags go on their own source file only, so that the rest of the library (and its
# shared precompiled header) builds as before. Unit-test-only builds leave the window out.

# Compiles `source` with the flags of the pkg-config modules in `prefix` and links them in.
function(tallyrig_attach_module source define prefix)
  set(src ${PROJECT_SOURCE_DIR}/${source})
  set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${${prefix}_CFLAGS})
  set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS ${define}=1)
  set_property(SOURCE ${src} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  target_link_libraries(tallyrig_core PRIVATE ${${prefix}_LINK_LIBRARIES})
endfunction()

pkg_check_modules(AVAHI_CLIENT avahi-client)
if(AVAHI_CLIENT_FOUND)
  tallyrig_attach_module(src/shell/mdns_avahi.cc TALLYRIG_HAVE_AVAHI AVAHI_CLIENT)
else()
  message(STATUS "avahi-client not found: the program will not publish itself by mDNS")
endif()

set(TALLYRIG_HAVE_WINDOW OFF)
if(NOT TALLYRIG_UNIT_ONLY)
  pkg_check_modules(DESKTOP_WINDOW gtk+-3.0 webkit2gtk-4.1)
  if(DESKTOP_WINDOW_FOUND)
    tallyrig_attach_module(src/shell/window_gtk.cc TALLYRIG_HAVE_WEBKIT DESKTOP_WINDOW)
    set(TALLYRIG_HAVE_WINDOW ON)
  else()
    message(STATUS "gtk+-3.0 or webkit2gtk-4.1 not found: the installed program has no window")
  endif()
endif()
