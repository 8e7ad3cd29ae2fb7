# The chart library the pages load, copied from node_modules (installed by scripts/install-deps
# from package-lock.json) into static/vendor/, which is served as /static/vendor/ and not committed.
# This file is also run as a script (cmake -P) by the copy step itself, so that a missing
# node_modules gives a clear message at build time.
if(CMAKE_SCRIPT_MODE_FILE)
  foreach(file uPlot.esm.js uPlot.min.css)
    if(NOT EXISTS "${SOURCE_ROOT}/node_modules/uplot/dist/${file}")
      message(FATAL_ERROR "node_modules/uplot/dist/${file} is missing: run scripts/install-deps "
                          "(or npm ci) in ${SOURCE_ROOT}")
    endif()
    file(COPY_FILE "${SOURCE_ROOT}/node_modules/uplot/dist/${file}"
         "${SOURCE_ROOT}/static/vendor/${file}" ONLY_IF_DIFFERENT)
  endforeach()
  file(TOUCH "${STAMP}")
  return()
endif()

if(TALLYRIG_UNIT_ONLY)
  return()
endif()

set(TALLYRIG_FRONTEND_STAMP ${PROJECT_BINARY_DIR}/frontend-vendor.stamp)
file(MAKE_DIRECTORY ${PROJECT_SOURCE_DIR}/static/vendor)
add_custom_command(
  OUTPUT ${TALLYRIG_FRONTEND_STAMP} ${PROJECT_SOURCE_DIR}/static/vendor/uPlot.esm.js
         ${PROJECT_SOURCE_DIR}/static/vendor/uPlot.min.css
  COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${TALLYRIG_FRONTEND_STAMP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${PROJECT_SOURCE_DIR}/package-lock.json ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Copying uPlot into static/vendor"
  VERBATIM)
add_custom_target(frontend ALL DEPENDS ${TALLYRIG_FRONTEND_STAMP})
