# Renders one scdoc page: cmake -DSCDOC=... -DIN=page.N.scd -DOUT=page.N -P render.cmake
#
# scdoc opens a paragraph right before and after every heading, and ends
# every indented block with one inside it; the linter rightly calls those
# empty, so they are moved out of the blocks and dropped next to headings.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_VARIABLE page RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
string(REGEX REPLACE "\n\\.P\n\\.RE\n" "\n.RE\n.P\n" page "${page}")
string(REGEX REPLACE "\n\\.P\n(\\.S[HS] )" "\n\\1" page "${page}")
string(REGEX REPLACE "(\n\\.S[HS] [^\n]*)\n\\.P\n" "\\1\n" page "${page}")
string(REGEX REPLACE "\n\\.P\n\\.P\n" "\n.P\n" page "${page}")
file(WRITE ${OUT} "${page}")
