# Runs zoa-run on one script and compares its output with the checked-in dump.
#   cmake -DTOOL=... -DSCRIPT=x.zoa -DEXPECTED=x.txt -DOUT=dir -P check.cmake
get_filename_component(name ${SCRIPT} NAME_WE)
set(actual ${OUT}/${name}.txt)
execute_process(COMMAND ${TOOL} ${SCRIPT} OUTPUT_FILE ${actual} RESULT_VARIABLE rc WORKING_DIRECTORY ${OUT})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zoa-run failed on ${SCRIPT} (exit ${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${actual} ${EXPECTED} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "dump of ${SCRIPT} differs from ${EXPECTED}; see diff -u ${EXPECTED} ${actual}")
endif()
