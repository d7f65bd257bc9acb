# cmake -DBUILD_DIR=... -DWORK_DIR=... -DDAEMON=ON|OFF
#       [-DSBINDIR=... -DUNITDIR=... -DTMPFILESDIR=...] -P prefix_test.cmake
#
# Installs the build into a fresh prefix and checks that every file went
# below it (install_manifest.txt lists each one), and that the installed
# systemd unit is sound and starts the wdd of that prefix.
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "cmake --install failed (${failed}):\n${out}${err}")
endif()

file(STRINGS "${BUILD_DIR}/install_manifest.txt" installed)
if(NOT installed)
  message(FATAL_ERROR "install_manifest.txt lists nothing")
endif()
set(outside "")
foreach(path IN LISTS installed)
  string(FIND "${path}" "${prefix}/" at)
  if(NOT at EQUAL 0)
    string(APPEND outside "  ${path}\n")
  endif()
endforeach()
if(outside)
  message(FATAL_ERROR "installed outside the prefix ${prefix}:\n${outside}")
endif()

# Every call the library exports has its manual page (a link to
# zuduzudov(3)), so that `man WatchdogRegister` finds it.
find_program(man_program man)
file(STRINGS "${SYMBOLS}" symbols)
foreach(symbol IN LISTS symbols)
  if(symbol MATCHES "^[A-Z0-9_]+$")
    continue()  # a constant, no call
  endif()
  if(NOT EXISTS "${prefix}/share/man/man3/${symbol}.3")
    message(FATAL_ERROR "no manual page for ${symbol}")
  endif()
endforeach()
if(man_program)
  execute_process(COMMAND ${man_program} -M "${prefix}/share/man" -P cat 3 WatchdogRegister
                  RESULT_VARIABLE failed OUTPUT_VARIABLE page ERROR_VARIABLE err)
  if(failed OR NOT page MATCHES "NAME.*zuduzudov.*client library of the host watchdog")
    message(FATAL_ERROR "man WatchdogRegister does not show zuduzudov(3) (${failed}): ${err}")
  endif()
endif()

if(DAEMON)
  foreach(file share/bash-completion/completions/wdd share/bash-completion/completions/wddctl
               lib/systemd/catalog/wdd.catalog)
    if(NOT EXISTS "${prefix}/${file}")
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  set(unit "${prefix}/${UNITDIR}/wdd.service")
  foreach(file "${unit}" "${prefix}/${TMPFILESDIR}/wdd.conf" "${prefix}/${SBINDIR}/wdd")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  file(STRINGS "${unit}" exec REGEX "^ExecStart=")
  if(NOT exec MATCHES "^ExecStart=\"${prefix}/${SBINDIR}/wdd\" ")
    message(FATAL_ERROR "the unit does not start the installed wdd: ${exec}")
  endif()
  # The reload's check reads the file with the daemon's own options, so that
  # it judges the file as the daemon will.
  string(REGEX REPLACE "^ExecStart=\"[^\"]*/wdd\" " "" start_options "${exec}")
  file(STRINGS "${unit}" check REGEX "^ExecReload=.*--check-config")
  string(REGEX MATCH "--check-config (.*) >/dev/null" matched "${check}")
  if(NOT CMAKE_MATCH_1 STREQUAL start_options)
    message(FATAL_ERROR "the reload checks with '${CMAKE_MATCH_1}', the daemon runs with "
                        "'${start_options}'")
  endif()
  # The configuration file is the operator's: a later install keeps it.
  set(conf "${prefix}/etc/wdd.conf")
  if(NOT EXISTS "${conf}")
    message(FATAL_ERROR "not installed: ${conf}")
  endif()
  file(APPEND "${conf}" "max-clients = 12\n")
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE err)
  file(STRINGS "${conf}" edited REGEX "^max-clients = 12$")
  if(failed OR NOT edited)
    message(FATAL_ERROR "a second install overwrote the operator's ${conf} (${failed}) ${err}")
  endif()
  # systemd's own check of the unit, which also finds the program it starts
  # and the manual pages it names (looked up where this install put them).
  find_program(analyze systemd-analyze REQUIRED)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "MANPATH=${prefix}/share/man"
                          ${analyze} verify ${unit} RESULT_VARIABLE failed
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "systemd-analyze verify ${unit} failed:\n${out}${err}")
  endif()
endif()
list(LENGTH installed count)
message(STATUS "${count} files, all below ${prefix}")
