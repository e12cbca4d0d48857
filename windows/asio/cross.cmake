# The ASIO driver in the cross tree: Tvlx7360.dll and its 98/ME form
# Tvlx6360.dll, the deliverables (i686, static, no C++ library: imports from
# kernel32, user32, advapi32, winmm and msvcrt only), their image checks
# (label windows-images) and their wine tests (label wine). Included by
# windows/cross/CMakeLists.txt after the multimedia driver's cross.cmake.
set(asio_dir ${TVKD_REPOSITORY}/windows/asio)
# Unused functions of shared objects (the seam's wide forms) stay out of the
# images; `new` answers null rather than throwing.
set(TVLX_FLAGS ${TVMM_FLAGS} -fcheck-new -ffunction-sections -fdata-sections)
set(TVLX_LIBS kernel32 user32 advapi32 winmm uuid msvcrt gcc)

# Every source but the device seam's and the COM face's.
set(TVLX_SOURCES ${asio_dir}/asio_driver.cpp ${asio_dir}/asio_worker.cpp ${asio_dir}/asio_rules.cpp
                 ${mme_dir}/unit_path.cpp ${mme_dir}/runtime.cpp)

# tvlx_dll(NAME DEF SEAM [98ME]): one build of the driver.
function(tvlx_dll name def seam)
  cmake_parse_arguments(D "98ME" "OUTPUT_DIRECTORY" "" ${ARGN})
  if(NOT D_OUTPUT_DIRECTORY)
    set(D_OUTPUT_DIRECTORY ${TVKD_OUT})
  endif()
  add_library(${name} SHARED ${TVLX_SOURCES} ${asio_dir}/asio_server.cpp ${asio_dir}/asio_registration.cpp ${seam})
  target_compile_options(${name} PRIVATE ${TVLX_FLAGS})
  if(D_98ME)
    target_compile_definitions(${name} PRIVATE TVLX_98ME)
  endif()
  target_include_directories(${name} PRIVATE ${TVKD_REPOSITORY})
  target_link_options(${name} PRIVATE -static -nostdlib -Wl,-e,_DllMain@12 -Wl,--kill-at -Wl,--gc-sections ${def})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${def})
  target_link_libraries(${name} PRIVATE ${TVLX_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${D_OUTPUT_DIRECTORY})
endfunction()

tvlx_dll(Tvlx7360 ${asio_dir}/tvlx7360.def ${mme_dir}/device_io_win32.cpp)
tvlx_dll(Tvlx6360 ${asio_dir}/tvlx6360.def ${mme_dir}/device_io_win32.cpp 98ME)
# The test builds (never shipped): the same sources over tvkd-sim.dll.
set(TVKD_TEST_OUT ${TVKD_OUT}/test)
# They count the driver's creations (TvlxOpenCreations, for the host).
tvlx_dll(tvlx7360-sim ${asio_dir}/tvlx-sim.def ${mme_dir}/device_io_sim.cpp OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
tvlx_dll(tvlx6360-sim ${asio_dir}/tvlx-sim.def ${mme_dir}/device_io_sim.cpp 98ME OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
foreach(sim tvlx7360-sim tvlx6360-sim)
  target_link_libraries(${sim} PRIVATE tvkd-sim)
  target_compile_definitions(${sim} PRIVATE TVLX_COUNT_CREATIONS)
endforeach()

# The scripted host (test only): the C++ library is welcome here.
add_executable(asio-host ${asio_dir}/tools/asio_host.cpp)
target_compile_options(asio-host PRIVATE -O1 -Wall -std=gnu++17)
target_include_directories(asio-host PRIVATE ${TVKD_REPOSITORY})
target_link_options(asio-host PRIVATE -static)
target_link_libraries(asio-host PRIVATE ole32 uuid advapi32 kernel32)
set_target_properties(asio-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})

foreach(form 7360:Tvkd7360:Tvkd6360 6360:Tvkd6360:Tvkd7360)
  string(REPLACE ":" ";" form ${form})
  list(GET form 0 number)
  list(GET form 1 device)
  list(GET form 2 other)
  add_test(NAME windows-images.Tvlx${number}
           COMMAND bash ${asio_dir}/wine/check-asio-image.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:Tvlx${number}> ${device}
                   "Tvcf${number}.dat DrvConfig %d" ${other})
  set_tests_properties(windows-images.Tvlx${number} PROPERTIES LABELS windows-images)
endforeach()

# tvlx_wine_test(NAME ENTRY SOURCES... [FILES...]): a test program of the
# driver and its run under wine (label wine) through wine/NAME.bat, with the
# files the run copies into the prefix.
function(tvlx_wine_test name entry)
  cmake_parse_arguments(T "" "" "SOURCES;FILES;LIBS" ${ARGN})
  add_executable(${name}-test ${T_SOURCES})
  target_compile_options(${name}-test PRIVATE ${TVLX_FLAGS})
  target_include_directories(${name}-test PRIVATE ${TVKD_REPOSITORY})
  target_link_options(${name}-test PRIVATE -static -nostdlib -nostartfiles -Wl,-e,_${entry})
  target_link_libraries(${name}-test PRIVATE ${T_LIBS} ${TVLX_LIBS})
  set_target_properties(${name}-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
  add_test(NAME wine.${name}
           COMMAND bash ${wine_run} ${wine_prefix} ${asio_dir}/wine/${name}.bat $<TARGET_FILE:${name}-test> ${T_FILES})
  set_tests_properties(wine.${name} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix
                                               TIMEOUT 300)
endfunction()

# The driver object over the scripted unit, with its creations counted.
tvlx_wine_test(tvlx-driver DriverTestMain
               SOURCES ${asio_dir}/wine/driver_test.cpp ${TVLX_SOURCES} ${mme_dir}/wine/device_io_script.cpp)

# The deliverables from the prefix's system folder: registration and COM.
tvlx_wine_test(tvlx-com ComTestMain SOURCES ${asio_dir}/wine/com_test.cpp LIBS ole32
               FILES $<TARGET_FILE:Tvlx7360> $<TARGET_FILE:Tvlx6360>)

# The host's scripts (wine/scripts/NAME.txt, their expected lines beginning
# with "="), each run against the simulated driver registered under the
# deliverable's name in the prefix's system folder, and compared line by line.
# tvlx_script(NAME [DEVICE Tvkd6360]): the run's batch is written here.
function(tvlx_script name)
  cmake_parse_arguments(S "" "DEVICE" "" ${ARGN})
  set(batch ${CMAKE_BINARY_DIR}/asio-scripts/${name}.bat)
  set(device_line "")
  if(S_DEVICE)
    set(device_line "set TVKD_SIM_DEVICE=${S_DEVICE}\r\n")
  endif()
  file(WRITE ${batch}
       "@echo off\r\n"
       "rem The host's script ${name} against the simulated ASIO driver.\r\n"
       "${device_line}"
       "copy /y C:\\tvkd-test\\Tvlx7360.dll C:\\windows\\system32\\Tvlx7360.dll > nul\r\n"
       "regsvr32 /s C:\\windows\\system32\\Tvlx7360.dll\r\n"
       "copy /y C:\\tvkd-test\\tvlx7360-sim.dll C:\\windows\\system32\\Tvlx7360.dll > nul\r\n"
       "cd /d C:\\tvkd-test\r\n"
       "copy /y C:\\tvkd-test\\settings-recorder.exe C:\\tvkd-test\\Tvcf7360.dat > nul\r\n"
       "copy /y C:\\tvkd-test\\settings-recorder.exe C:\\tvkd-test\\Tvcf6360.dat > nul\r\n"
       "C:\\tvkd-test\\asio-host.exe C:\\tvkd-test\\${name}.txt > C:\\tvkd-test\\${name}.out 2>&1\r\n"
       ">> C:\\tvkd-test\\${name}.out echo exit %errorlevel%\r\n"
       "regsvr32 /s /u C:\\windows\\system32\\Tvlx7360.dll\r\n"
       "del C:\\windows\\system32\\Tvlx7360.dll\r\n"
       "C:\\tvkd-test\\asio-host.exe --compare C:\\tvkd-test\\${name}.out C:\\tvkd-test\\${name}.txt > %TVKD_RESULT% 2>&1\r\n")
  add_test(NAME wine.asio-host.${name}
           COMMAND bash ${wine_run} ${wine_prefix} ${batch} $<TARGET_FILE:asio-host> $<TARGET_FILE:tvkd-sim>
                   $<TARGET_FILE:Tvlx7360> $<TARGET_FILE:tvlx7360-sim> $<TARGET_FILE:tvlx6360-sim>
                   $<TARGET_FILE:settings-recorder>
                   ${asio_dir}/wine/scripts/${name}.txt)
  set_tests_properties(wine.asio-host.${name} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix
                                                         RESOURCE_LOCK wine_prefix TIMEOUT 300)
endfunction()

file(GLOB tvlx_scripts CONFIGURE_DEPENDS ${asio_dir}/wine/scripts/*.txt)
foreach(script ${tvlx_scripts})
  get_filename_component(name ${script} NAME_WE)
  if(name MATCHES "^me-")
    tvlx_script(${name} DEVICE Tvkd6360)
  else()
    tvlx_script(${name})
  endif()
endforeach()

# The settings program's stand-in, copied as Tvcf7360.dat and Tvcf6360.dat.
add_executable(settings-recorder ${asio_dir}/tools/settings_recorder.cpp)
target_compile_options(settings-recorder PRIVATE -O1 -Wall)
target_link_options(settings-recorder PRIVATE -static)
set_target_properties(settings-recorder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
