# The guest snippets of the discovery tests: each snippets/*.S assembled with
# the SH-4 cross compiler and turned into raw bytes (snippets/NAME.bin in the
# build folder), which the tests place into flash or RAM. Without the cross
# tools the tests that need them skip.
include(${PROJECT_SOURCE_DIR}/sh4/corpus/toolchain.cmake)
if(KWO_SH4_CC)
  get_filename_component(_jit_cc_dir ${KWO_SH4_CC} DIRECTORY)
  find_program(JIT_SNIPPET_OBJCOPY NAMES sh4-linux-gnu-objcopy HINTS ${_jit_cc_dir} NO_DEFAULT_PATH)
endif()
set(JIT_SNIPPET_DIR ${CMAKE_CURRENT_BINARY_DIR}/snippets)
if(NOT KWO_SH4_CC OR NOT JIT_SNIPPET_OBJCOPY)
  message(STATUS "jit tests: no SH-4 cross assembler; the discovery tests on snippets are skipped")
  target_compile_definitions(jit_front_tests PRIVATE JIT_SNIPPET_DIR="")
  if(TARGET jit_lockstep_tests)
    target_compile_definitions(jit_lockstep_tests PRIVATE JIT_SNIPPET_DIR="")
  endif()
  return()
endif()
file(GLOB JIT_SNIPPETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/snippets/*.S)
set(JIT_SNIPPET_BINS "")
foreach(src ${JIT_SNIPPETS})
  get_filename_component(name ${src} NAME_WE)
  set(obj ${JIT_SNIPPET_DIR}/${name}.o)
  set(bin ${JIT_SNIPPET_DIR}/${name}.bin)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${JIT_SNIPPET_DIR}
    COMMAND ${KWO_SH4_CC} -m4 -ml -c -o ${obj} ${src}
    COMMAND ${JIT_SNIPPET_OBJCOPY} -O binary -j .text ${obj} ${bin}
    DEPENDS ${src}
    COMMENT "Assembling SH-4 snippet ${name}"
    VERBATIM)
  list(APPEND JIT_SNIPPET_BINS ${bin})
endforeach()
add_custom_target(jit_snippets DEPENDS ${JIT_SNIPPET_BINS})
add_dependencies(jit_front_tests jit_snippets)
target_compile_definitions(jit_front_tests PRIVATE JIT_SNIPPET_DIR="${JIT_SNIPPET_DIR}")
if(TARGET jit_lockstep_tests)
  add_dependencies(jit_lockstep_tests jit_snippets)
  target_compile_definitions(jit_lockstep_tests PRIVATE JIT_SNIPPET_DIR="${JIT_SNIPPET_DIR}")
endif()

# jit-scan itself, on one snippet in SDRAM.
add_test(NAME jit_scan.cli
         COMMAND jit-scan --ram ${JIT_SNIPPET_DIR}/stops.bin@8c010000 --stop 8c010008 ${JIT_SNIPPET_DIR}/straight.bin
                 8c010000:00)
set_tests_properties(jit_scan.cli PROPERTIES LABELS jit
                     PASS_REGULAR_EXPRESSION "^scan 8c010000 00\nstep 8c010000 321c - 00\nstep 8c010002 a001 0009 00\nexit 00\nend 8c010008\n$")
