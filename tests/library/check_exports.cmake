# cmake -DLIBRARY=<zuduzudov.so> -DEXPECTED=<list file> -P check_exports.cmake
#
# The shared object's dynamic symbol table must define exactly the names in
# the list: the public calls, the checks, the inner layer and the two data
# objects. Anything more (a helper, a C++ runtime symbol) or less fails.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()

string(REPLACE "\n" ";" lines "${table}")
set(actual "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND actual ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT actual)

file(STRINGS ${EXPECTED} expected)
list(SORT expected)

set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
set(missing ${expected})
if(actual)
  list(REMOVE_ITEM missing ${actual})
endif()
if(extra OR missing)
  list(JOIN extra "\n  " extraText)
  list(JOIN missing "\n  " missingText)
  message(FATAL_ERROR "exported symbols differ from ${EXPECTED}\n"
                      "exported but not listed:\n  ${extraText}\n"
                      "listed but not exported:\n  ${missingText}\n")
endif()
list(LENGTH actual count)
message(STATUS "${count} exported symbols, as listed")
