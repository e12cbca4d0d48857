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
