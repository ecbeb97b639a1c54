# Installs the build under STAGE (as DESTDIR) and checks what an operator
# gets: the binary, which runs and prints its usage, the man page, the
# service naming the installed binary, and the options file.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${STAGE}" "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                        --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(root "${STAGE}${PREFIX}")
foreach(path "${root}/${BINDIR}/vedevo" "${root}/${MANDIR}/man1/vedevo.1.gz" "${root}/${DOCDIR}/copyright"
        "${root}/${DOCDIR}/changelog.gz" "${root}/${DOCDIR}/examples/vedevo-alerts.yml"
        "${root}/lib/systemd/system/vedevo.timer" "${STAGE}/etc/default/vedevo")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(READ "${root}/lib/systemd/system/vedevo.service" unit)
if(NOT unit MATCHES "\nExecStart=${PREFIX}/${BINDIR}/vedevo -out ")
  message(FATAL_ERROR "the service does not start ${PREFIX}/${BINDIR}/vedevo:\n${unit}")
endif()
execute_process(COMMAND "${root}/${BINDIR}/vedevo" -h
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err MATCHES "^Usage of .*/vedevo:\n  -abuse-key string\n")
  message(FATAL_ERROR "installed vedevo -h: status ${rc}, stdout '${out}', stderr '${err}'")
endif()
execute_process(COMMAND gzip -dc "${root}/${MANDIR}/man1/vedevo.1.gz" OUTPUT_VARIABLE man)
if(NOT man MATCHES "\\.TH VEDEVO 1")
  message(FATAL_ERROR "the man page has no title line")
endif()
message(STATUS "installed vedevo runs: 1 passed, 0 failed")
