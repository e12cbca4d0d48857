# tvkd-sim.dll (test only, never shipped): the kernel driver's sources over
# the stand-ins of windows/sim (TVKD_STANDINS selects them in platform.h), the
# tvkd-sim session with its virtual clock, and the Win32 bridge, as an i686
# user-mode DLL with a C interface (tvkd_sim.h). Static, with the C++ library:
# only test programs load it. Included by windows/cross/CMakeLists.txt.
set(sim_dir ${TVKD_REPOSITORY}/windows/sim)
set(TVKD_SIM_FLAGS -O1 -Wall -Wno-multichar -DTVKD_STANDINS -fno-asynchronous-unwind-tables)

# The kernel's C++ as the Linux tree builds it over the stand-ins.
add_library(tvkd_sim_kernel OBJECT ${TVKD_KERNEL_SOURCES} ${TVKD_KERNEL_DIR}/linux/guarded_copy.cpp
                                   ${sim_dir}/portcls/adapter.cpp ${sim_dir}/portcls/port.cpp
                                   ${sim_dir}/portcls/pin.cpp)
target_compile_options(tvkd_sim_kernel PRIVATE ${TVKD_SIM_FLAGS} -std=gnu++17 ${TVKD_KERNEL_CXX_OPTIONS})
target_include_directories(tvkd_sim_kernel PRIVATE ${TVKD_REPOSITORY})

# The stand-ins, the tool's session and the kernel side of the bridge.
file(GLOB tvkd_sim_tool_sources CONFIGURE_DEPENDS ${TVKD_KERNEL_DIR}/tools/sim_*.cpp)
add_library(tvkd_sim_world OBJECT
  ${sim_dir}/nt/kernel.cpp ${sim_dir}/nt/clock.cpp ${sim_dir}/nt/io.cpp ${sim_dir}/nt/names.cpp
  ${sim_dir}/nt/user.cpp ${sim_dir}/nt/pnp.cpp ${sim_dir}/nt/registry.cpp ${sim_dir}/nt/registry_text.cpp
  ${sim_dir}/nt/mdl.cpp ${sim_dir}/nt/power.cpp ${sim_dir}/nt/low_memory_win32.cpp ${sim_dir}/nt/low_arena.cpp
  ${sim_dir}/usb/usbd.cpp ${sim_dir}/usb/bus.cpp ${sim_dir}/portcls/record_sim.cpp
  ${tvkd_sim_tool_sources}
  ${TVKD_REPOSITORY}/common/kwo/error.cpp ${TVKD_REPOSITORY}/common/kwo/strfmt.cpp
  ${sim_dir}/win32/bridge_core.cpp)
target_compile_options(tvkd_sim_world PRIVATE ${TVKD_SIM_FLAGS} -std=gnu++23)
target_include_directories(tvkd_sim_world PRIVATE ${TVKD_REPOSITORY} ${TVKD_REPOSITORY}/common)

add_library(tvkd-sim SHARED ${sim_dir}/win32/bridge.cpp $<TARGET_OBJECTS:tvkd_sim_kernel>
                            $<TARGET_OBJECTS:tvkd_sim_world>)
target_compile_options(tvkd-sim PRIVATE ${TVKD_SIM_FLAGS} -std=gnu++23)
target_include_directories(tvkd-sim PRIVATE ${TVKD_REPOSITORY})
target_link_options(tvkd-sim PRIVATE -static)
target_link_libraries(tvkd-sim PRIVATE ntdll kernel32)
set_target_properties(tvkd-sim PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${TVKD_OUT}/test
                                          ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

# The bridge under wine: units, opens, requests pending and at once, the
# callers' events, the virtual clock, the knobs, the log and the settings.
add_executable(tvkd-sim-test ${sim_dir}/win32/tests/bridge_test.cpp)
target_compile_options(tvkd-sim-test PRIVATE -O1 -Wall -std=gnu++17)
target_include_directories(tvkd-sim-test PRIVATE ${TVKD_REPOSITORY})
target_link_options(tvkd-sim-test PRIVATE -static)
target_link_libraries(tvkd-sim-test PRIVATE tvkd-sim kernel32)
set_target_properties(tvkd-sim-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVKD_OUT}/test)
add_test(NAME wine.tvkd-sim-bridge
         COMMAND bash ${TVKD_REPOSITORY}/windows/tools/wine-run ${CMAKE_BINARY_DIR}/wine/prefix
                 ${sim_dir}/win32/tests/tvkd-sim-bridge.bat $<TARGET_FILE:tvkd-sim> $<TARGET_FILE:tvkd-sim-test>
                 ${sim_dir}/win32/tests/bridge.reg ${sim_dir}/win32/tests/bridge-script.tvkd)
set_tests_properties(wine.tvkd-sim-bridge PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix
                                                     RESOURCE_LOCK wine_prefix TIMEOUT 300)
