# The package's life on a host, in a private root under WORK: dpkg installs
# the package from DEB_DIR there (--instdir and --admindir, the maintainer
# scripts run outside a chroot with DPKG_ROOT naming the root, as dpkg runs
# them for another root), and systemctl --root plays the operator. Checked:
# the timer comes disabled; enabled, it stays so over an upgrade; removal
# disables it and keeps the configuration and /var/lib/vedevo; installed
# again it stays disabled; purge leaves nothing of the package, its state or
# its data.
file(GLOB debs "${DEB_DIR}/*.deb")
if(NOT debs)
  message(FATAL_ERROR "no package in ${DEB_DIR}")
endif()
file(REMOVE_RECURSE "${WORK}")
set(root "${WORK}/root")
set(admin "${root}/var/lib/dpkg")
file(MAKE_DIRECTORY "${admin}/info" "${admin}/updates" "${admin}/triggers")
file(TOUCH "${admin}/status" "${admin}/available")
# The libraries the package depends on are the host's, not the root's.
set(dpkg dpkg "--instdir=${root}" "--admindir=${admin}" --force-script-chrootless --force-depends
         --force-not-root "--log=${WORK}/dpkg.log")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

function(expect_status state when)
  execute_process(COMMAND dpkg-query "--admindir=${admin}" -W -f=\${Status} vedevo
                  OUTPUT_VARIABLE status ERROR_QUIET)
  if(NOT status STREQUAL state)
    message(FATAL_ERROR "${when}: dpkg says '${status}', not '${state}'")
  endif()
endfunction()

set(timer_link "${root}/etc/systemd/system/timers.target.wants/vedevo.timer")
# Whether the timer is enabled, as the link and systemctl both say.
function(expect_timer enabled when)
  if(enabled AND NOT IS_SYMLINK "${timer_link}")
    message(FATAL_ERROR "${when}: the timer is not enabled")
  elseif(NOT enabled AND (IS_SYMLINK "${timer_link}" OR EXISTS "${timer_link}"))
    message(FATAL_ERROR "${when}: the timer is enabled")
  endif()
  if(EXISTS "${root}/usr/lib/systemd/system/vedevo.timer")
    execute_process(COMMAND systemctl "--root=${root}" is-enabled vedevo.timer OUTPUT_VARIABLE said
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(enabled)
      set(expected enabled)
    else()
      set(expected disabled)
    endif()
    if(NOT said STREQUAL expected)
      message(FATAL_ERROR "${when}: systemctl says the timer is '${said}'")
    endif()
  endif()
endfunction()

function(expect_files present when)
  foreach(path ${ARGN})
    if(present AND NOT EXISTS "${root}${path}")
      message(FATAL_ERROR "${when}: ${path} is missing")
    elseif(NOT present AND EXISTS "${root}${path}")
      message(FATAL_ERROR "${when}: ${path} is still there")
    endif()
  endforeach()
endfunction()

set(shipped /usr/bin/vedevo /usr/lib/systemd/system/vedevo.service /usr/lib/systemd/system/vedevo.timer
            /usr/lib/sysusers.d/vedevo.conf /usr/share/man/man1/vedevo.1.gz
            /usr/share/doc/vedevo/examples/vedevo-alerts.yml)

# Installed: everything in place, the timer disabled but known to the helper.
run("dpkg -i" ${dpkg} -i ${debs})
expect_status("install ok installed" "installed")
expect_files(TRUE "installed" ${shipped} /etc/default/vedevo
             /var/lib/systemd/deb-systemd-helper-enabled/vedevo.timer.dsh-also)
expect_timer(FALSE "installed")

# The operator enables it; an upgrade keeps it enabled.
run("systemctl enable" systemctl "--root=${root}" enable vedevo.timer)
expect_timer(TRUE "enabled")
run("dpkg -i (upgrade)" ${dpkg} -i ${debs})
expect_timer(TRUE "upgraded")

# A run's data, then removal: the timer disabled, the data and the
# configuration kept.
file(WRITE "${root}/var/lib/vedevo/virusdb/daily.hdb" "a signature\n")
file(WRITE "${root}/var/lib/vedevo/vedevo.prom" "vedevo_run_exit_status 0\n")
run("dpkg -r" ${dpkg} -r vedevo)
expect_status("deinstall ok config-files" "removed")
expect_files(FALSE "removed" ${shipped})
expect_files(TRUE "removed" /etc/default/vedevo /var/lib/vedevo/virusdb/daily.hdb)
expect_timer(FALSE "removed")

# Installed again: still disabled until the operator says otherwise.
run("dpkg -i (again)" ${dpkg} -i ${debs})
expect_timer(FALSE "installed again")

# Purged: nothing left of the package, the helper's state or the data.
run("dpkg -P" ${dpkg} -P vedevo)
execute_process(COMMAND dpkg-query "--admindir=${admin}" -W vedevo RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "purged: dpkg still knows the package")
endif()
expect_files(FALSE "purged" ${shipped} /etc/default/vedevo /var/lib/vedevo)
expect_timer(FALSE "purged")
file(GLOB_RECURSE left "${root}/var/lib/systemd/*vedevo*" "${root}/etc/systemd/*vedevo*")
if(left)
  message(FATAL_ERROR "purged: left behind: ${left}")
endif()
message(STATUS "install, enable, upgrade, remove, purge: 1 passed, 0 failed")
