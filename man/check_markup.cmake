# Fails when a rendered page shows scdoc's emphasis markup as text: an
# underscore or asterisk right next to a font change, where scdoc could not
# open emphasis. cmake "-DPAGES=a.8;b.5" -P check_markup.cmake
set(failed "")
foreach(page IN LISTS PAGES)
  file(STRINGS ${page} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "\\\\f[BRI][_*]|[_*]\\\\f[BRI]")
      string(APPEND failed "${page}:${number}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "emphasis markup left as text:\n${failed}")
endif()
