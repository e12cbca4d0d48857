# kwo_test(NAME LABEL SOURCES... [LIBS ...] [THREADS] [FUZZ] [TWO_PROCESSORS FILTER] [PROPERTIES ...])
# One GoogleTest executable; every test in it is registered with CTest under LABEL.
# TWO_PROCESSORS gives the tests that match the GoogleTest filter FILTER (for
# example "*TwoMachines*") the CTest property PROCESSORS 2: tests that hold
# twice the memory of the others.
# THREADS marks an executable whose tests run threads: the thread-sanitizer
# build (KWO_TSAN) builds only these, through the target kwo_threaded_tests,
# and labels their tests "threads". PROPERTIES are further CTest properties of
# every test (for example FIXTURES_REQUIRED name). The fuzzing build has only
# the tests marked FUZZ (the card pages' tests, whose GL rendering is checked
# under its sanitizers), built outside its default target: ./dev test --fuzz
# names them.
# Its files compile in unity batches (kwo_unity) with the tests' precompiled
# header: a file whose file-local names would meet another's is listed after
# kwo_unity(SKIP ...) beside the test.
include(GoogleTest)
function(kwo_test name label)
  cmake_parse_arguments(T "THREADS;FUZZ" "TWO_PROCESSORS" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(KWO_FUZZ AND NOT T_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  if(KWO_FUZZ)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  kwo_test_pch(${name})
  kwo_unity(${name})
  if(KWO_TSAN)
    if(NOT T_THREADS)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    set(label threads)
    set_property(GLOBAL APPEND PROPERTY KWO_THREADED_TESTS ${name})
    # Reports from inside libraries the sanitizer cannot see into (cmake/tsan.supp).
    list(APPEND T_PROPERTIES ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  if(T_TWO_PROCESSORS)
    gtest_discover_tests(${name} NO_PRETTY_VALUES TEST_FILTER "-${T_TWO_PROCESSORS}"
                         PROPERTIES LABELS ${label} ${T_PROPERTIES} DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name} NO_PRETTY_VALUES TEST_FILTER "${T_TWO_PROCESSORS}"
                         PROPERTIES LABELS ${label} PROCESSORS 2 ${T_PROPERTIES} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} NO_PRETTY_VALUES PROPERTIES LABELS ${label} ${T_PROPERTIES} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# The test executables' own files compile at -O1 in the optimised tree, as
# the checking trees compile everything: the tests are most of the build,
# and at -O1 a test file compiles about a quarter faster than at -O2. The
# libraries, tools and plug-in the tests run keep the tree's -O2. Set on
# each test executable and on the precompiled header they share.
function(kwo_test_optimization target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
endfunction()

# kwo_test_pch(TARGET): the test executable TARGET compiles at the tests'
# level (kwo_test_optimization) with the tree's one precompiled header of
# GoogleTest and the standard headers that tests use most
# (cmake/test_pch.h), built once, in the target kwo_test_pch: parsing them
# took about a second and a half of every test file. Every test executable
# is built with the same flags as that target (-fPIE, -pthread, the tree's
# options); one that is not gets a warning from -Winvalid-pch.
function(kwo_test_pch target)
  kwo_test_optimization(${target})
  if(NOT KWO_PCH)
    return()
  endif()
  if(NOT TARGET kwo_test_pch)
    add_library(kwo_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    kwo_test_optimization(kwo_test_pch)
    target_link_libraries(kwo_test_pch PRIVATE GTest::gtest Threads::Threads)
    # Compiled as the executables are, position-independent for an executable.
    set_target_properties(kwo_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(kwo_test_pch PRIVATE -fPIE)
    target_precompile_headers(kwo_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
    # The fuzzing build's few tests are outside its default target; so is
    # their header.
    if(KWO_FUZZ)
      set_target_properties(kwo_test_pch PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM kwo_test_pch)
  # With a precompiled header GCC 12 reports -Warray-bounds,
  # -Wstringop-overflow and -Wstringop-overread inside the standard library's
  # string copies (char_traits.h, the memcpy of a std::string built from
  # pieces), which it does not report for the same files without one: false
  # positives, left out of the tests that use the header. KWO_PCH=OFF builds
  # them with these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()
option(KWO_PCH "Compile the tests with one precompiled header of GoogleTest and the standard headers" ON)

# kwo_benchmark(NAME SOURCES... [LIBS ...])
# Benchmarks land in build/bench, where ./dev bench finds them. They are not
# part of the default build (the tests need none of them): the target
# kwo_benchmarks, which ./dev bench builds, brings them all.
function(kwo_benchmark name)
  if(NOT KWO_BENCHMARKS OR KWO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY KWO_BENCHMARK_TARGETS ${name})
endfunction()

# kwo_subdirectories(SUB... [FUZZ SUB...])
# A library's helper folders (tools, tests, benchmarks, guest programs), each
# added when it has a CMakeLists.txt. The fuzzing build adds none of them but
# the folder's fuzz/ (its fuzz targets) and the folders listed after FUZZ,
# which its host tests (label hosts: kwo-testhost, the test OS packages, the
# warmed boot cache) stand on; those it adds outside the default target, so
# that only what the host tests need is built from them.
function(kwo_subdirectories)
  cmake_parse_arguments(S "" "" "FUZZ" ${ARGN})
  if(KWO_FUZZ)
    set(subs fuzz)
  else()
    set(subs ${S_UNPARSED_ARGUMENTS})
  endif()
  foreach(sub ${subs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
  if(KWO_FUZZ)
    foreach(sub ${S_FUZZ})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
        add_subdirectory(${sub} EXCLUDE_FROM_ALL)
      endif()
    endforeach()
  endif()
endfunction()

# kwo_fuzz(NAME SOURCES... [LIBS ...] MAX_LEN bytes RSS_MB megabytes [MALLOC_MB megabytes]
#          [TIMEOUT seconds])
# One libFuzzer target, built only by the fuzzing build (KWO_FUZZ), and one
# CTest test labelled "fuzz" that runs it from the committed seeds in
# fuzz/corpus/NAME for KWO_FUZZ_SECONDS (read when the test runs; default 20).
# MAX_LEN bounds an input; RSS_MB bounds the process and MALLOC_MB (default
# RSS_MB) any one allocation, so that a reader that allocates without bound is
# a finding; TIMEOUT (default 10) is the longest one input may take.
function(kwo_fuzz name)
  if(NOT KWO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "MAX_LEN;RSS_MB;MALLOC_MB;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_MAX_LEN OR NOT F_RSS_MB)
    message(FATAL_ERROR "kwo_fuzz(${name}): MAX_LEN and RSS_MB are required")
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 10)
  endif()
  if(NOT F_MALLOC_MB)
    set(F_MALLOC_MB ${F_RSS_MB})
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "kwo_fuzz(${name}): no seed corpus in ${seeds}")
  endif()
  add_executable(${name} ${F_SOURCES} ${F_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-targets)
  add_test(NAME fuzz.${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/fuzz_run.sh $<TARGET_FILE:${name}> ${seeds}
                   ${F_MAX_LEN} ${F_RSS_MB} ${F_MALLOC_MB} ${F_TIMEOUT}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()

# kwo_unity(TARGET... [SKIP files...])
# Compiles each target's sources in unity batches (CMake's UNITY_BUILD, eight
# files a batch): every header is parsed, and every inline function and
# template instantiated, once a batch instead of once a file, which takes
# about half the time off a library of many files. The files of such a target
# keep their file-local names (anonymous namespaces, static functions, using
# directives) from clashing with each other's; SKIP lists files (relative to
# the current folder) that stay translation units of their own: not only
# those whose names clash (a compile error) but also those with a file-local
# name that another file of the batch uses for something else it finds
# through a using directive or an enclosing namespace, which the unity batch
# would silently hand the first file's. KWO_UNITY=OFF builds every file on
# its own, as when looking for a missing include.
option(KWO_UNITY "Compile the libraries marked with kwo_unity, and the tests, in unity batches" ON)
function(kwo_unity)
  cmake_parse_arguments(U "" "" "SKIP" ${ARGN})
  foreach(target ${U_UNPARSED_ARGUMENTS})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${KWO_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  endforeach()
  foreach(file ${U_SKIP})
    set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
