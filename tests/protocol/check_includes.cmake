# Fails when an include of the project's own headers goes against the
# layout's direction:
#   riz/common  (knows no protocol)       includes riz/common only
#   riz/daemon  (the protocol)            riz/common, riz/daemon
#   riz/dll     (the client library)      riz/common, riz/daemon, riz/dll
#   riz/wdd     (the daemon)              riz/common, riz/daemon, riz/wdd, and of
#                                         the library only its public riz/dll/vorude.h
#   riz/wddctl  (the tool)                riz/common, riz/daemon, riz/wddctl, and of
#                                         the daemon only the header-only
#                                         riz/wdd/control_protocol.h and version.h,
#                                         which include nothing of riz/wdd
# Usage: cmake -DROOT=<source dir> -P check_includes.cmake
cmake_minimum_required(VERSION 3.20)

set(allowed_common "^riz/common/")
set(allowed_daemon "^riz/(common|daemon)/")
set(allowed_dll "^riz/(common|daemon|dll)/")
set(allowed_wdd "^riz/(common|daemon|wdd)/|^riz/dll/vorude\\.h$")
set(allowed_wddctl "^riz/(common|daemon|wddctl)/|^riz/wdd/(control_protocol|version)\\.h$")
# The headers of riz/wdd that riz/wddctl may include, held to its rule.
set(tool_headers riz/wdd/control_protocol.h riz/wdd/version.h)

set(faults "")
file(GLOB_RECURSE sources RELATIVE ${ROOT}
     ${ROOT}/riz/*.h ${ROOT}/riz/*.hpp ${ROOT}/riz/*.c ${ROOT}/riz/*.cpp)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^riz/([a-z]+)/" _ "${source}")
  set(part "${CMAKE_MATCH_1}")
  if(source IN_LIST tool_headers)
    set(part wddctl)
  endif()
  if(NOT DEFINED allowed_${part})
    list(APPEND faults "${source}: riz/${part} has no place in the include rule")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]riz/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" header "${line}")
    if(NOT header MATCHES "${allowed_${part}}")
      list(APPEND faults "${source} includes ${header}, against the direction for riz/${part}")
    endif()
  endforeach()
endforeach()

list(LENGTH sources checked)
if(checked EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOT}/riz")
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes against the layout:\n  ${text}")
endif()
message(STATUS "${checked} files follow the include rule")
