# The multimedia driver in the cross tree: TVMM7360.dll, the deliverable
# (i686, static, linking no C++ library: imports from kernel32, user32, winmm
# and msvcrt only), its image check (label windows-images) and its shell test
# under wine (label wine). Included by windows/cross/CMakeLists.txt.
set(TVKD_TEST_OUT ${TVKD_OUT}/test)
set(wine_run ${TVKD_REPOSITORY}/windows/tools/wine-run)
set(wine_prefix ${CMAKE_BINARY_DIR}/wine/prefix)
set(mme_dir ${TVKD_REPOSITORY}/windows/mme)
set(setup_dir ${TVKD_REPOSITORY}/windows/setup)
set(TVMM_FLAGS -O2 -Wall -Wno-multichar -D_WIN32_WINNT=0x0501 -fno-asynchronous-unwind-tables
               $<$<COMPILE_LANGUAGE:CXX>:-std=gnu++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics>)
set(TVMM_LIBS kernel32 user32 winmm msvcrt gcc)

# Every source but the device seam's.
set(TVMM_SOURCES
    ${mme_dir}/driver_entry.cpp ${mme_dir}/devices.cpp ${mme_dir}/midi_out.cpp ${mme_dir}/midi_in.cpp ${mme_dir}/midi_in_decode.cpp ${mme_dir}/wave_out.cpp ${mme_dir}/wave_in.cpp ${mme_dir}/wave_device.cpp ${mme_dir}/unit_path.cpp ${mme_dir}/unit_path_wide.cpp ${mme_dir}/runtime.cpp
    ${mme_dir}/command_worker.cpp
    ${mme_dir}/caps.cpp ${mme_dir}/wave_rules.cpp ${mme_dir}/midi_in_decode.cpp ${mme_dir}/midi_out_state.cpp
    ${TVKD_REPOSITORY}/windows/kernel/midi_parser.cpp
    ${setup_dir}/inf_cleaner.cpp ${setup_dir}/inf_cleaner_win32.cpp)

add_library(TVMM7360 SHARED ${TVMM_SOURCES} ${mme_dir}/device_io_win32.cpp ${mme_dir}/device_io_win32_wide.cpp)
target_compile_options(TVMM7360 PRIVATE ${TVMM_FLAGS})
target_include_directories(TVMM7360 PRIVATE ${TVKD_REPOSITORY})
target_link_options(TVMM7360 PRIVATE -static -nostdlib -Wl,-e,_DllMain@12 -Wl,--kill-at ${mme_dir}/tvmm7360.def)
set_property(TARGET TVMM7360 APPEND PROPERTY LINK_DEPENDS ${mme_dir}/tvmm7360.def)
target_link_libraries(TVMM7360 PRIVATE ${TVMM_LIBS})
set_target_properties(TVMM7360 PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${TVKD_OUT})

# The test build over tvkd-sim.dll (never shipped): the same sources but the
# seam's. Its import library comes from the DLL itself, so it links no C++
# library of its own.
add_library(tvmm7360-sim SHARED ${TVMM_SOURCES} ${mme_dir}/device_io_sim.cpp)
target_compile_options(tvmm7360-sim PRIVATE ${TVMM_FLAGS})
target_include_directories(tvmm7360-sim PRIVATE ${TVKD_REPOSITORY})
target_link_options(tvmm7360-sim PRIVATE -static -nostdlib -Wl,-e,_DllMain@12 -Wl,--kill-at ${mme_dir}/tvmm7360.def)
set_property(TARGET tvmm7360-sim APPEND PROPERTY LINK_DEPENDS ${mme_dir}/tvmm7360.def)
target_link_libraries(tvmm7360-sim PRIVATE tvkd-sim ${TVMM_LIBS})
set_target_properties(tvmm7360-sim PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})

add_test(NAME windows-images.TVMM7360
         COMMAND bash ${mme_dir}/wine/check-mme-image.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:TVMM7360>)
set_tests_properties(windows-images.TVMM7360 PROPERTIES LABELS windows-images)

# The shell test: the deliverable without a unit, and the clean-up on real
# files of the prefix.
add_executable(tvmm-shell-test ${mme_dir}/wine/shell_test.cpp ${mme_dir}/caps.cpp ${setup_dir}/inf_cleaner.cpp
                               ${setup_dir}/inf_cleaner_win32.cpp)
target_compile_options(tvmm-shell-test PRIVATE ${TVMM_FLAGS})
target_include_directories(tvmm-shell-test PRIVATE ${TVKD_REPOSITORY})
target_link_options(tvmm-shell-test PRIVATE -static -nostdlib -nostartfiles -Wl,-e,_ShellTestMain)
target_link_libraries(tvmm-shell-test PRIVATE kernel32 user32 advapi32 msvcrt gcc)
set_target_properties(tvmm-shell-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
add_test(NAME wine.tvmm-shell
         COMMAND bash ${wine_run} ${wine_prefix} ${mme_dir}/wine/tvmm-shell.bat $<TARGET_FILE:TVMM7360>
                 $<TARGET_FILE:tvmm-shell-test>)
set_tests_properties(wine.tvmm-shell PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix
                                                RESOURCE_LOCK wine_prefix TIMEOUT 300)

# The command worker on its own: creations made to fail, commands, posters.
add_executable(tvmm-worker-test ${mme_dir}/wine/worker_test.cpp ${mme_dir}/command_worker.cpp ${mme_dir}/runtime.cpp)
target_compile_options(tvmm-worker-test PRIVATE ${TVMM_FLAGS})
target_include_directories(tvmm-worker-test PRIVATE ${TVKD_REPOSITORY})
target_link_options(tvmm-worker-test PRIVATE -static -nostdlib -nostartfiles -Wl,-e,_WorkerTestMain)
target_link_libraries(tvmm-worker-test PRIVATE kernel32 msvcrt gcc)
set_target_properties(tvmm-worker-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
add_test(NAME wine.tvmm-worker
         COMMAND bash ${wine_run} ${wine_prefix} ${mme_dir}/wine/tvmm-worker.bat $<TARGET_FILE:tvmm-worker-test>)
set_tests_properties(wine.tvmm-worker PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix
                                                 RESOURCE_LOCK wine_prefix TIMEOUT 300)

# The four devices over the scripted form of the
# device seam.
set(scripted_sources ${mme_dir}/wine/device_io_script.cpp ${mme_dir}/midi_out.cpp ${mme_dir}/midi_in.cpp ${mme_dir}/midi_in_decode.cpp ${mme_dir}/wave_out.cpp ${mme_dir}/wave_in.cpp ${mme_dir}/wave_device.cpp
                     ${mme_dir}/command_worker.cpp ${mme_dir}/wave_rules.cpp ${mme_dir}/devices.cpp
                     ${mme_dir}/unit_path.cpp ${mme_dir}/unit_path_wide.cpp ${mme_dir}/midi_out_state.cpp
                     ${TVKD_REPOSITORY}/windows/kernel/midi_parser.cpp ${mme_dir}/runtime.cpp)
set(scripted_tests midi-out MidiOut midi-in MidiIn wave-out WaveOut wave-in WaveIn)
while(scripted_tests)
  list(POP_FRONT scripted_tests device entry)
  string(REPLACE "-" "_" stem ${device})
  add_executable(tvmm-${device}-test ${mme_dir}/wine/${stem}_test.cpp ${scripted_sources})
  target_compile_options(tvmm-${device}-test PRIVATE ${TVMM_FLAGS})
  target_include_directories(tvmm-${device}-test PRIVATE ${TVKD_REPOSITORY})
  target_link_options(tvmm-${device}-test PRIVATE -static -nostdlib -nostartfiles -Wl,-e,_${entry}TestMain)
  target_link_libraries(tvmm-${device}-test PRIVATE ${TVMM_LIBS})
  set_target_properties(tvmm-${device}-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
  add_test(NAME wine.tvmm-${device}
           COMMAND bash ${wine_run} ${wine_prefix} ${mme_dir}/wine/tvmm-${device}.bat
                   $<TARGET_FILE:tvmm-${device}-test>)
  set_tests_properties(wine.tvmm-${device} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix
                                                      RESOURCE_LOCK wine_prefix TIMEOUT 300)
endwhile()

# mme-run.exe, the scripted harness that plays WinMM for either build (test
# only; it may use the C++ library), and the scripted runs it drives.
add_executable(mme-run ${mme_dir}/tools/mme_run.cpp ${setup_dir}/inf_cleaner.cpp)
target_compile_options(mme-run PRIVATE -O1 -Wall -Wno-multichar -std=gnu++17 -D_WIN32_WINNT=0x0501)
target_include_directories(mme-run PRIVATE ${TVKD_REPOSITORY})
target_link_options(mme-run PRIVATE -static)
target_link_libraries(mme-run PRIVATE tvkd-sim winmm user32 kernel32)
set_target_properties(mme-run PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
add_dependencies(mme-run tvmm7360-sim TVMM7360)

# The scripted runs over the kernel core on simulated units: each script's
# output (and exit code) compared line by line, and the attach counter across
# harness processes.
add_executable(mme-run-check ${mme_dir}/wine/run_check.cpp)
target_compile_options(mme-run-check PRIVATE -O1 -Wall -std=gnu++17)
target_include_directories(mme-run-check PRIVATE ${TVKD_REPOSITORY})
target_link_options(mme-run-check PRIVATE -static)
set_target_properties(mme-run-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
# (tvmm-runs.bat names the runs.)
file(GLOB mme_run_files CONFIGURE_DEPENDS ${mme_dir}/wine/runs/*.mme ${mme_dir}/wine/runs/*.out)
add_test(NAME wine.tvmm-runs
         COMMAND bash ${wine_run} ${wine_prefix} ${mme_dir}/wine/tvmm-runs.bat $<TARGET_FILE:mme-run>
                 $<TARGET_FILE:mme-run-check> $<TARGET_FILE:tvmm7360-sim> $<TARGET_FILE:tvkd-sim>
                 $<TARGET_FILE:TVMM7360> ${mme_run_files})
set_tests_properties(wine.tvmm-runs PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix
                                               RESOURCE_LOCK wine_prefix TIMEOUT 300)

# The deliverable against the real kernel driver under wine, its units on
# the test bus of the kernel's own wine tests.
add_executable(tvmm-driver-smoke ${mme_dir}/wine/driver_smoke.cpp)
target_compile_options(tvmm-driver-smoke PRIVATE -O1 -Wall -std=gnu++17)
target_include_directories(tvmm-driver-smoke PRIVATE ${TVKD_REPOSITORY})
target_link_options(tvmm-driver-smoke PRIVATE -static)
set_target_properties(tvmm-driver-smoke PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_TEST_OUT})
set(kernel_wine_dir ${TVKD_REPOSITORY}/windows/kernel/wine)
add_test(NAME wine.tvmm-driver-smoke
         COMMAND bash ${wine_run} ${wine_prefix} ${mme_dir}/wine/tvmm-driver-smoke.bat $<TARGET_FILE:Tvkd7360>
                 $<TARGET_FILE:tvkd_test_portcls> $<TARGET_FILE:tvkdbus> $<TARGET_FILE:tvkd-bus-install>
                 ${kernel_wine_dir}/tvkdbus.inf ${kernel_wine_dir}/tvkd-unit.inf $<TARGET_FILE:TVMM7360>
                 $<TARGET_FILE:tvmm-driver-smoke>)
set_tests_properties(wine.tvmm-driver-smoke PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix
                                                       RESOURCE_LOCK wine_prefix TIMEOUT 300)
# ... and streaming across processes (wave out, wave in, MIDI out) against the
# x86-64 image in the 64-bit prefix, whose time under wine is the system's
# (the i686 image's is in milliseconds): the x86-64 tree beside this one,
# build/windows64, holds the driver and the prefix.
set(x64_tree ${CMAKE_BINARY_DIR}/../windows64)
add_test(NAME wine.tvmm-driver-stream
         COMMAND bash -c "bash \"$0\" --win64 --create \"$1/wine/prefix\" >/dev/null && shift && exec bash \"$@\""
                 ${wine_run} ${x64_tree} ${wine_run} --win64 ${x64_tree}/wine/prefix
                 ${mme_dir}/wine/tvmm-driver-stream.bat ${x64_tree}/out/Tvkd7360.sys ${x64_tree}/out/test/portcls.sys
                 ${x64_tree}/out/test/tvkdbus.sys ${x64_tree}/out/test/tvkd-bus-install.exe
                 ${kernel_wine_dir}/tvkdbus.inf ${kernel_wine_dir}/tvkd-unit.inf $<TARGET_FILE:TVMM7360>
                 $<TARGET_FILE:tvmm-driver-smoke>)
set_tests_properties(wine.tvmm-driver-stream PROPERTIES LABELS wine RESOURCE_LOCK wine_prefix64 TIMEOUT 300)
