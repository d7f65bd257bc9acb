# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPYTHON=... -DUNSHARE=... -DISOLATE=...
#       -DWDD=... -DWDDCTL=... -DLIBRARY=... -P run_pytest.cmake
#
# Copies the package to WORK_DIR (a build leaves files beside its sources),
# installs it with pip, offline and without build isolation, into a
# virtual environment that sees Debian's packages (setuptools, pytest),
# checks that the installed copy is the one imported, and runs the tests
# against the built wdd and zuduzudov.so in a private /tmp and network.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${out}${err}")
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${failed}): ${command}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
file(COPY ${SOURCE_DIR}/ DESTINATION ${WORK_DIR}/src)
set(venv ${WORK_DIR}/venv)
run(${PYTHON} -m venv --system-site-packages --without-pip ${venv})
run(${venv}/bin/python -m pip install --no-index --no-build-isolation --no-cache-dir
    ${WORK_DIR}/src)
run(${venv}/bin/python -c "print(__import__('zuduzudov').__file__)")
if(NOT output MATCHES "^${venv}/")
  message(FATAL_ERROR "the tests would not import the installed package: ${output}")
endif()

run(${CMAKE_COMMAND} -E env ZUDUZUDOV_TEST_WDD=${WDD} ZUDUZUDOV_TEST_WDDCTL=${WDDCTL}
    ZUDUZUDOV_LIBRARY=${LIBRARY}
    ${ISOLATE} ${UNSHARE} --net --
    ${venv}/bin/python -m pytest -p no:cacheprovider -v ${WORK_DIR}/src/tests)
