# systemd-analyze verify on the service and timer as installed, with the
# service pointed at the built binary, and on the mirror host's example
# service and timer. systemd-analyze exits 0 even on unknown
# keys or bad values, so anything it prints fails too. Then the options the
# service passes against the binary's, and the service's user.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(VEDEVO_BINARY "${BINARY}")
configure_file("${SOURCE}/vedevo.service.in" "${WORK}/vedevo.service" @ONLY)
configure_file("${SOURCE}/vedevo.timer" "${WORK}/vedevo.timer" COPYONLY)
# The mirror host's example units, its script where the service expects it
# replaced by the one shipped.
file(READ "${SOURCE}/mirror/mb-export-mirror.service" unit)
string(REPLACE "ExecStart=/usr/local/sbin/mb-export-mirror " "ExecStart=${SOURCE}/mirror/mb-export-mirror "
       edited "${unit}")
if(edited STREQUAL unit)
  message(FATAL_ERROR "mb-export-mirror.service no longer runs /usr/local/sbin/mb-export-mirror")
endif()
file(WRITE "${WORK}/mb-export-mirror.service" "${edited}")
configure_file("${SOURCE}/mirror/mb-export-mirror.timer" "${WORK}/mb-export-mirror.timer" COPYONLY)
execute_process(COMMAND systemd-analyze verify --man=no "${WORK}/vedevo.service" "${WORK}/vedevo.timer"
                        "${WORK}/mb-export-mirror.service" "${WORK}/mb-export-mirror.timer"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (${rc}):\n${out}")
endif()
# The timer's delay is fixed for each host, so that its runs stay an hour
# apart (the example alert VedevoRunFailed lets one failed run pass by that).
file(STRINGS "${WORK}/vedevo.timer" timer)
foreach(line "OnCalendar=hourly" "FixedRandomDelay=true")
  list(FIND timer "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "vedevo.timer lacks ${line}")
  endif()
endforeach()
# Every option the service passes is one the binary knows: a name it does
# not know would fail every run.
file(STRINGS "${WORK}/vedevo.service" exec REGEX "^ExecStart=")
string(REGEX MATCHALL " -[a-z-]+" passed "${exec}")
execute_process(COMMAND "${BINARY}" -h RESULT_VARIABLE rc OUTPUT_VARIABLE usage ERROR_VARIABLE usage)
if(NOT passed)
  message(FATAL_ERROR "no option found in: ${exec}")
endif()
foreach(option ${passed})
  string(STRIP "${option}" option)
  if(NOT usage MATCHES "\n  ${option}[ \n]")
    message(FATAL_ERROR "the service passes ${option}, which `vedevo -h` does not list:\n${usage}")
  endif()
endforeach()
# The service's user, as systemd-sysusers makes it from the shipped file, in
# a root of its own.
file(MAKE_DIRECTORY "${WORK}/root/etc")
execute_process(COMMAND systemd-sysusers "--root=${WORK}/root" "${SOURCE}/vedevo.sysusers"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(READ "${WORK}/root/etc/passwd" passwd)
if(NOT rc EQUAL 0 OR NOT passwd MATCHES "(^|\n)vedevo:x:[0-9]+:[0-9]+:[^:]*:/var/lib/vedevo:")
  message(FATAL_ERROR "systemd-sysusers (${rc}):\n${out}\n${passwd}")
endif()
message(STATUS "units verified: 1 passed, 0 failed")
