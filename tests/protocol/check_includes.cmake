# Fails when an include of the project's own headers goes against the
# layout's direction:
#   riz/common  (knows no protocol)       includes riz/common only
#   riz/daemon  (the protocol)            riz/common, riz/daemon
#   riz/dll     (the client library)      riz/common, riz/daemon, riz/dll
#   riz/wdd     (the daemon)              riz/common, riz/daemon, riz/wdd, and of
#                                         the library only its public riz/dll/vorude.h
#   riz/wddctl  (the tool)                riz/common, riz/daemon, riz/wddctl, and of
#                                         the daemon only the header-only
#                                         riz/wdd/core/control_protocol.h and
#                                         version.h, which include nothing of riz/wdd
# Inside riz/wdd, each folder includes only itself and the folders below it
# (wdd_below_<folder>); the files directly in riz/wdd (the composition root)
# may include any folder, and no folder includes them.
# Usage: cmake -DROOT=<source dir> -P check_includes.cmake
cmake_minimum_required(VERSION 3.20)

set(allowed_common "^riz/common/")
set(allowed_daemon "^riz/(common|daemon)/")
set(allowed_dll "^riz/(common|daemon|dll)/")
set(allowed_wdd "^riz/(common|daemon|wdd)/|^riz/dll/vorude\\.h$")
set(allowed_wddctl "^riz/(common|daemon|wddctl)/|^riz/wdd/core/(control_protocol|version)\\.h$")
# The headers of riz/wdd that riz/wddctl may include, held to its rule.
set(tool_headers riz/wdd/core/control_protocol.h riz/wdd/core/version.h)

# The folders of riz/wdd, each with those it stands on.
set(wdd_below_core "")
set(wdd_below_persist core)
set(wdd_below_actions core persist)
set(wdd_below_config core persist actions)
set(wdd_below_watch core persist actions config)
set(wdd_below_intake core persist actions config watch)
set(wdd_below_supervise core watch persist actions config)
set(wdd_below_observe core watch persist actions config intake supervise)
set(wdd_below_control core watch persist intake actions config supervise observe)
set(faults "")

# Within riz/wdd: a folder's file includes its own folder and those below.
macro(riz_check_wdd_include source header)
  string(REGEX MATCH "^riz/wdd/([a-z_]+)/" _from "${source}")
  set(from "${CMAKE_MATCH_1}")
  string(REGEX MATCH "^riz/wdd/([a-z_]+)/" _to "${header}")
  set(to "${CMAKE_MATCH_1}")
  if(from STREQUAL "")
    # the composition root: any folder
  elseif(NOT DEFINED wdd_below_${from})
    list(APPEND faults "${source}: riz/wdd/${from} has no place in the folders' order")
  elseif(to STREQUAL "")
    list(APPEND faults "${source} includes ${header}: folders do not include the composition root")
  elseif(NOT to STREQUAL from AND NOT to IN_LIST wdd_below_${from})
    list(APPEND faults "${source} includes ${header}: riz/wdd/${to} is not below riz/wdd/${from}")
  endif()
endmacro()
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
    elseif(part STREQUAL "wdd" AND header MATCHES "^riz/wdd/")
      riz_check_wdd_include("${source}" "${header}")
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
