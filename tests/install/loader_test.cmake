# Part of install_test.cmake (MODE=loader), with its prefix, flags and run().
#
# The library must load like any other once its directory is in the
# loader's configuration: programs built without an rpath, through
# pkg-config or through the old name (-l:zuduzudov.so), need
# libzuduzudov.so.1 and start with an empty environment; dlopen() finds
# libzuduzudov.so.1 through the cache, and zuduzudov.so wherever the
# loader is told to look (LD_LIBRARY_PATH, as before).
set(libdir ${prefix}/${LIBDIR})
foreach(name zuduzudov.so libzuduzudov.so)
  file(READ_SYMLINK ${libdir}/${name} target)
  if(NOT target STREQUAL "libzuduzudov.so.1")
    message(FATAL_ERROR "${name} is not a link to libzuduzudov.so.1: '${target}'")
  endif()
endforeach()
run(readelf -d ${libdir}/libzuduzudov.so.1)
if(NOT output MATCHES "Library soname: \\[libzuduzudov.so.1\\]")
  message(FATAL_ERROR "libzuduzudov.so.1 has another SONAME:\n${output}")
endif()

run(${CC} -std=c99 -Wall -Wextra -Werror ${extra} ${SOURCE_DIR}/consumer.c ${flags}
    -o ${WORK_DIR}/consumer)
run(${CC} -std=c99 -Wall -Wextra -Werror ${extra} ${SOURCE_DIR}/consumer.c
    -I${prefix}/include -L${libdir} -l:zuduzudov.so -o ${WORK_DIR}/consumer_old_name)
run(${CC} -std=c99 -Wall -Wextra -Werror ${extra} ${SOURCE_DIR}/dlopen_consumer.c -I${prefix}/include -ldl
    -o ${WORK_DIR}/dlopen_consumer)
foreach(program consumer consumer_old_name)
  run(readelf -d ${WORK_DIR}/${program})
  if(NOT output MATCHES "Shared library: \\[libzuduzudov.so.1\\]" OR output MATCHES "R(UN)?PATH")
    message(FATAL_ERROR "${program} must need libzuduzudov.so.1 and carry no rpath:\n${output}")
  endif()
endforeach()

# The system's configuration and the prefix, in a cache of the test's own.
file(WRITE ${WORK_DIR}/ld.so.conf "include /etc/ld.so.conf\n${libdir}\n")
run(${LDCONFIG} -X -C ${WORK_DIR}/ld.so.cache -f ${WORK_DIR}/ld.so.conf)

# Runs the rest of the arguments in the private mount namespace with the
# cache in place and nothing in the environment but what they set.
set(with_cache ${ISOLATE} /bin/sh -c
    "mount --bind \"$0\" /etc/ld.so.cache && exec env -i \"$@\"" ${WORK_DIR}/ld.so.cache)
run(${with_cache} ${WORK_DIR}/consumer)
message(STATUS "${output}")
run(${with_cache} ${WORK_DIR}/consumer_old_name)
run(${with_cache} ${WORK_DIR}/dlopen_consumer libzuduzudov.so.1)
message(STATUS "${output}")
run(${with_cache} LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/dlopen_consumer zuduzudov.so)
message(STATUS "${output}")

# Without the cache the same program does not start: what the test shows
# is the configuration at work, not a path left in the program.
execute_process(COMMAND ${ISOLATE} env -i ${WORK_DIR}/consumer RESULT_VARIABLE failed
                OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT failed OR NOT err MATCHES "libzuduzudov.so.1")
  message(FATAL_ERROR "the consumer started without the prefix in the cache (${failed}): ${err}")
endif()
