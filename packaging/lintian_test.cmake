# Builds the Debian package from the finished build (cpack compiles nothing
# new) and runs lintian on it; any error (an "E:" line) fails.
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND cpack -G DEB -B "${WORK}" WORKING_DIRECTORY "${BUILD_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB debs "${WORK}/*.deb")
if(NOT rc EQUAL 0 OR NOT debs)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}")
endif()
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is not installed (scripts/packages-test.txt lists it)")
endif()
execute_process(COMMAND "${LINTIAN}" --pedantic --info ${debs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE errors)
message(STATUS "lintian:\n${report}")
if(report MATCHES "(^|\n)E: " OR NOT errors MATCHES "^(running with root privileges is not recommended!\n)?$")
  message(FATAL_ERROR "lintian reports errors:\n${report}${errors}")
endif()
message(STATUS "package accepted by lintian: 1 passed, 0 failed")
