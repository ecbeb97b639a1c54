# Installs the build into STAGE and checks what an operator gets: the binary,
# which runs and prints its usage, and the man page.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(path "${BINDIR}/vedevo" "${MANDIR}/man1/vedevo.1")
  if(NOT EXISTS "${STAGE}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
execute_process(COMMAND "${STAGE}/${BINDIR}/vedevo" -h
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err MATCHES "^Usage of .*/vedevo:\n  -abuse-key string\n")
  message(FATAL_ERROR "installed vedevo -h: status ${rc}, stdout '${out}', stderr '${err}'")
endif()
file(READ "${STAGE}/${MANDIR}/man1/vedevo.1" man)
if(NOT man MATCHES "\\.TH VEDEVO 1")
  message(FATAL_ERROR "the man page has no title line")
endif()
message(STATUS "installed vedevo runs: 1 passed, 0 failed")
