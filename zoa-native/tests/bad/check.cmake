# A malformed script is refused with a message on standard error and a non-zero
# exit code below 128 (no crash).
execute_process(COMMAND ${TOOL} ${SCRIPT} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc MATCHES "^[0-9]+$" OR rc EQUAL 0 OR rc GREATER 127 OR NOT err MATCHES "^zoa-run: ")
  message(FATAL_ERROR "zoa-run on ${SCRIPT}: exit '${rc}', error output '${err}'")
endif()
