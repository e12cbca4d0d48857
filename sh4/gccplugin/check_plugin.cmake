# Compiles branch_on_load.c at -O2 with the plugin and requires the load and
# the test in front of the branch to survive. Run with -DCC= -DPLUGIN= -DSRC=
# -DOBJDUMP= -DOUT=.
foreach(v CC PLUGIN SRC OBJDUMP OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_plugin.cmake needs -D${v}=")
  endif()
endforeach()

function(disassemble flags result)
  execute_process(COMMAND ${CC} -O2 -m4 -ml ${flags} -c ${SRC} -o ${OUT}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${SRC} failed: ${err}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -d ${OUT} OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "disassembling ${OUT} failed")
  endif()
  set(${result} "${dis}" PARENT_SCOPE)
endfunction()

disassemble("-fplugin=${PLUGIN}" with)
if(NOT with MATCHES "mov\\.l[ \t]+@r4,r[0-9]+" OR NOT with MATCHES "tst[ \t]+r[0-9]+,r[0-9]+")
  message(FATAL_ERROR "with the plugin the load and test before the branch are missing:\n${with}")
endif()
disassemble("" without)
if(without MATCHES "mov\\.l[ \t]+@r4,r[0-9]+")
  message(STATUS "note: this compiler keeps the load even without the plugin")
endif()
