# cmake -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=... -P pc_test.cmake
#
# The pkg-config file names the prefix the build is installed to, so that
# pkg-config can leave out the system's own directories and put a sysroot
# in front of the rest. Each case installs into a staging root (DESTDIR,
# as a package build or a cross build's sysroot does) and asks pkg-config
# with the .pc file found there, and with that root as its sysroot or none
# (as on the machine the package is installed on).
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(pkg_config root sysroot prefix what out)
  if(sysroot)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${root}")
  else()
    unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} "${root}${prefix}/${LIBDIR}/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND pkg-config ${what} zuduzudov RESULT_VARIABLE failed
                  OUTPUT_VARIABLE text ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "pkg-config ${what} failed for prefix ${prefix}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# sysroot | prefix | the flags expected (@ROOT@: the staging root)
set(cases
  "no|/usr|--cflags|"
  "no|/usr|--libs|-lzuduzudov"
  "no|/opt/zuduzudov|--cflags|-I/opt/zuduzudov/include"
  "yes|/usr|--cflags|-I@ROOT@/usr/include"
  "yes|/opt/zuduzudov|--cflags|-I@ROOT@/opt/zuduzudov/include"
  "yes|/opt/zuduzudov|--libs|-L@ROOT@/opt/zuduzudov/${LIBDIR} -lzuduzudov")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 sysroot)
  list(GET fields 1 prefix)
  list(GET fields 2 what)
  list(LENGTH fields n)
  set(expected "")
  if(n GREATER 3)
    list(GET fields 3 expected)
  endif()
  string(MAKE_C_IDENTIFIER "${prefix}" name)
  set(root "${WORK_DIR}/${name}")
  # pkgconf puts a sysroot with a blank in its path in front twice.
  if(sysroot AND root MATCHES " ")
    message(STATUS "skipped (${case}): pkgconf mishandles a sysroot path with a blank: ${root}")
    continue()
  endif()
  if(NOT EXISTS "${root}")
    set(ENV{DESTDIR} "${root}")
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE err)
    unset(ENV{DESTDIR})
    if(failed)
      message(FATAL_ERROR "cmake --install --prefix ${prefix} failed: ${err}")
    endif()
    file(STRINGS "${root}${prefix}/${LIBDIR}/pkgconfig/zuduzudov.pc" line REGEX "^prefix=")
    if(NOT line STREQUAL "prefix=${prefix}")
      message(FATAL_ERROR "the .pc file installed for ${prefix} says: ${line}")
    endif()
  endif()
  pkg_config("${root}" ${sysroot} "${prefix}" ${what} got)
  # pkg-config escapes a blank in a path (a checkout's path may have one).
  string(REPLACE " " "\\ " escaped_root "${root}")
  string(REPLACE "@ROOT@" "${escaped_root}" expected "${expected}")
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "pkg-config ${what} for prefix ${prefix} (sysroot: ${sysroot}):\n"
                        "  got      '${got}'\n  expected '${expected}'")
  endif()
endforeach()
message(STATUS "pkg-config: system directories left out, the sysroot put in front")
