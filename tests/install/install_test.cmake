# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DLIBDIR=... -DCC=... -DCXX=...
#       -DISOLATE=... [-DLDCONFIG=...] [-DEXTRA_FLAGS=...] -DMODE=pkgconfig|package|loader
#       -P install_test.cmake
#
# Installs the build into a fresh prefix under WORK_DIR, then builds the
# consumers (C, and C++17 over riz/dll/watchdog.hpp) against the installed
# files only (through pkg-config, or through the CMake package) and runs
# them in a private /tmp.
#
# MODE=loader builds without an rpath and runs with an empty environment,
# the prefix being in the loader's configuration: a private ld.so.cache
# made with `ldconfig -C` from the system's configuration plus the prefix,
# bind-mounted over /etc/ld.so.cache in the private mount namespace only.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${failed}): ${command}\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/riz/dll/vorude.h include/riz/dll/watchdog.hpp include/riz/common/clock.h
             include/riz/daemon/derurodaz.h
             include/riz/daemon/wddparms.h ${LIBDIR}/libzuduzudov.so.1 ${LIBDIR}/zuduzudov.so
             ${LIBDIR}/libzuduzudov.so
             ${LIBDIR}/pkgconfig/zuduzudov.pc ${LIBDIR}/cmake/zuduzudov/zuduzudovConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
if(NOT MODE STREQUAL "package")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(pkg-config --cflags --libs zuduzudov)
  string(STRIP "${output}" flags)
  # pkg-config escapes a space in the prefix; the compiler gets it unescaped.
  separate_arguments(flags UNIX_COMMAND "${flags}")
  string(FIND "${flags}" "-I${prefix}/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pkg-config does not point into the prefix ${prefix}: ${flags}")
  endif()
endif()
if(MODE STREQUAL "pkgconfig")
  run(${CC} -std=c99 -pedantic-errors -Wall -Wextra -Werror ${extra}
      ${SOURCE_DIR}/consumer.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR}
      -o ${WORK_DIR}/consumer)
  run(${CXX} -std=c++17 -pedantic-errors -Wall -Wextra -Werror ${extra}
      ${SOURCE_DIR}/consumer.cpp ${flags} -Wl,-rpath,${prefix}/${LIBDIR}
      -o ${WORK_DIR}/consumer_cpp)
  set(programs ${WORK_DIR}/consumer ${WORK_DIR}/consumer_cpp)
elseif(MODE STREQUAL "loader")
  include(${SOURCE_DIR}/loader_test.cmake)
  return()
else()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/package_consumer -B ${WORK_DIR}/build
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
      "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  set(programs ${WORK_DIR}/build/consumer ${WORK_DIR}/build/consumer_cpp)
endif()

foreach(program IN LISTS programs)
  # The program must load the installed library, not the build tree's.
  run(ldd ${program})
  if(NOT output MATCHES "libzuduzudov.so.1 => ${prefix}/")
    message(FATAL_ERROR "${program} does not load the installed library:\n${output}")
  endif()
  run(${ISOLATE} ${program})
  message(STATUS "${output}")
endforeach()
