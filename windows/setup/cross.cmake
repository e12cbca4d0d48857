# The installation and settings tools in the cross tree (i686, static, no C++
# library): the settings program built twice, Tvcf7360.dat and Tvcf6360.dat,
# with their image checks (label windows-images). Included by
# windows/cross/CMakeLists.txt after the multimedia driver's part, whose
# flags, seam and runner settings it shares.
enable_language(RC)
set(settings_dir ${setup_dir}/settings)
set(TVSETUP_OUT ${CMAKE_BINARY_DIR}/setup)
file(MAKE_DIRECTORY ${TVSETUP_OUT})

# Code of the tools: the multimedia driver's flags, and unused functions of a
# shared source (the seam's clock) left out of the image with their imports.
set(TVSETUP_FLAGS $<$<COMPILE_LANGUAGE:C,CXX>:${TVMM_FLAGS} -ffunction-sections -fdata-sections>)
set(TVSETUP_LINK -static -nostdlib -nostartfiles -Wl,--gc-sections)

# The icons of the package's own drawing.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(tvsetup_icon file red green blue)
  add_custom_command(OUTPUT ${TVSETUP_OUT}/${file}
                     COMMAND Python3::Interpreter ${setup_dir}/tools/make-icon.py ${TVSETUP_OUT}/${file} ${red} ${green} ${blue}
                     DEPENDS ${setup_dir}/tools/make-icon.py
                     COMMENT "Icon ${file}")
endfunction()
tvsetup_icon(settings.ico 40 90 160)
set_source_files_properties(${settings_dir}/settings.rc PROPERTIES OBJECT_DEPENDS ${TVSETUP_OUT}/settings.ico)

# tvcf_program(NAME BUILD SEAM...): the settings program of BUILD (6360 or
# 7360) over the given device seam, named NAME.dat in DIR.
function(tvcf_program name build dir)
  add_executable(${name} ${settings_dir}/settings_program.cpp ${settings_dir}/build_table.cpp
                         ${settings_dir}/settings_rules.cpp ${mme_dir}/unit_path.cpp ${settings_dir}/settings.rc
                         ${ARGN})
  target_compile_options(${name} PRIVATE ${TVSETUP_FLAGS})
  target_compile_definitions(${name} PRIVATE TVCF_BUILD=${build})
  target_include_directories(${name} PRIVATE ${TVKD_REPOSITORY} ${TVSETUP_OUT})
  target_link_options(${name} PRIVATE ${TVSETUP_LINK} -Wl,-e,_SettingsEntry -Wl,--subsystem,windows)
  target_link_libraries(${name} PRIVATE kernel32 user32 gdi32 comctl32 msvcrt gcc)
  set_target_properties(${name} PROPERTIES SUFFIX .dat RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()
tvcf_program(Tvcf7360 7360 ${TVKD_OUT} ${mme_dir}/device_io_win32.cpp)
tvcf_program(Tvcf6360 6360 ${TVKD_OUT} ${mme_dir}/device_io_win32.cpp)

# ---- The control-panel applet Panlet.cpl --------------------------------------
set(applet_dir ${setup_dir}/applet)
tvsetup_icon(panlet.ico 150 40 40)
set_source_files_properties(${applet_dir}/panlet.rc PROPERTIES OBJECT_DEPENDS ${TVSETUP_OUT}/panlet.ico)
add_library(Panlet SHARED ${applet_dir}/panlet.cpp ${applet_dir}/panlet.rc ${mme_dir}/unit_path.cpp
                          ${mme_dir}/device_io_win32.cpp)
target_compile_options(Panlet PRIVATE ${TVSETUP_FLAGS})
target_include_directories(Panlet PRIVATE ${TVKD_REPOSITORY} ${TVSETUP_OUT})
target_link_options(Panlet PRIVATE ${TVSETUP_LINK} -Wl,--subsystem,windows -Wl,-e,_DllMain@12 -Wl,--kill-at ${applet_dir}/panlet.def)
set_property(TARGET Panlet APPEND PROPERTY LINK_DEPENDS ${applet_dir}/panlet.def)
target_link_libraries(Panlet PRIVATE kernel32 user32 msvcrt gcc)
set_target_properties(Panlet PROPERTIES PREFIX "" SUFFIX .cpl RUNTIME_OUTPUT_DIRECTORY ${TVKD_OUT})

# ---- The device co-installer Setaid.dll ---------------------------------------
# No C runtime start-up: no entry point.
set(coinstaller_dir ${setup_dir}/coinstaller)
add_library(Setaid SHARED ${coinstaller_dir}/setaid.cpp ${coinstaller_dir}/setaid_rules.cpp
                          ${setup_dir}/inf_cleaner.cpp ${setup_dir}/inf_cleaner_win32.cpp)
target_compile_options(Setaid PRIVATE ${TVSETUP_FLAGS})
target_include_directories(Setaid PRIVATE ${TVKD_REPOSITORY})
target_link_options(Setaid PRIVATE ${TVSETUP_LINK} -Wl,--subsystem,windows -Wl,-e,0 -Wl,--kill-at
                                   ${coinstaller_dir}/setaid.def)
set_property(TARGET Setaid APPEND PROPERTY LINK_DEPENDS ${coinstaller_dir}/setaid.def)
target_link_libraries(Setaid PRIVATE kernel32 advapi32 setupapi msvcrt gcc)
set_target_properties(Setaid PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${TVKD_OUT})

# ---- The setup file and its spare copy -----------------------------------------
# The hardware id from the ids the driver is built with.
set(usb_ids ${TVKD_REPOSITORY}/windows/kernel/usb_ids.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${usb_ids} ${setup_dir}/inf/Tvnf7360.inf.in)
file(STRINGS ${usb_ids} vendor_line REGEX "^#define TVKD_USB_VENDOR_ID ")
file(STRINGS ${usb_ids} product_line REGEX "^#define TVKD_USB_PRODUCT_ID ")
string(REGEX REPLACE ".*0x([0-9A-Fa-f]+).*" "\\1" TVKD_VID "${vendor_line}")
string(REGEX REPLACE ".*0x([0-9A-Fa-f]+).*" "\\1" TVKD_PID "${product_line}")
string(TOUPPER ${TVKD_VID} TVKD_VID)
string(TOUPPER ${TVKD_PID} TVKD_PID)
configure_file(${setup_dir}/inf/Tvnf7360.inf.in ${TVKD_OUT}/Tvnf7360.inf @ONLY NEWLINE_STYLE CRLF)
configure_file(${TVKD_OUT}/Tvnf7360.inf ${TVKD_OUT}/Tvnf7360.ine COPYONLY)

# ---- Test tools -------------------------------------------------------------
set(TVSETUP_TEST_OUT ${TVKD_TEST_OUT}/setup)
add_executable(setup-run ${setup_dir}/tools/setup_run.cpp)
target_compile_options(setup-run PRIVATE ${TVSETUP_FLAGS})
target_link_options(setup-run PRIVATE -static)
target_link_libraries(setup-run PRIVATE comctl32 setupapi advapi32)
set_target_properties(setup-run PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVSETUP_TEST_OUT})

# The display tests' copy of the applet, and a recorder that the tests name
# Tvcf6360.dat to see what the applet starts.
add_custom_command(TARGET Panlet POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Panlet> ${TVSETUP_TEST_OUT}/Panlet.cpl)
add_executable(applet-recorder ${setup_dir}/tools/recorder.cpp)
target_compile_options(applet-recorder PRIVATE ${TVSETUP_FLAGS})
target_link_options(applet-recorder PRIVATE ${TVSETUP_LINK} -Wl,-e,_RecorderEntry -Wl,--subsystem,windows)
target_link_libraries(applet-recorder PRIVATE kernel32 user32 msvcrt gcc)
set_target_properties(applet-recorder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVSETUP_TEST_OUT})

# The settings program over the simulated kernel, for the display tests,
# with tvkd-sim.dll beside it.
foreach(build 7360 6360)
  tvcf_program(tvcf${build}-sim ${build} ${TVSETUP_TEST_OUT} ${mme_dir}/device_io_sim.cpp)
  target_link_libraries(tvcf${build}-sim PRIVATE tvkd-sim)
endforeach()
add_custom_command(TARGET tvcf7360-sim POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tvkd-sim> ${TVSETUP_TEST_OUT}/tvkd-sim.dll)

# The display tests (label wine-gui): setup-gui-test of the Linux tree that
# ./dev names here, on an X server and a wineserver of its own.
set(TVKD_LINUX_BUILD "" CACHE PATH "The Linux build tree whose setup-gui-test runs the display tests")
if(TVKD_LINUX_BUILD)
  set(kernel_wine ${TVKD_REPOSITORY}/windows/kernel/wine)
  string(JOIN "," real_driver_files $<TARGET_FILE:Tvkd7360> $<TARGET_FILE:tvkd_test_portcls> $<TARGET_FILE:tvkdbus>
         $<TARGET_FILE:tvkd-bus-install> ${kernel_wine}/tvkdbus.inf ${kernel_wine}/tvkd-unit.inf
         $<TARGET_FILE:Tvcf7360>)
  add_test(NAME wine-gui.settings COMMAND ${TVKD_LINUX_BUILD}/windows-linux/setup/wine/setup-gui-test)
  set_tests_properties(wine-gui.settings PROPERTIES
                       LABELS wine-gui FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix TIMEOUT 600
                       PASS_REGULAR_EXPRESSION "(^|\n)[1-9][0-9]* passed, 0 failed"
                       ENVIRONMENT "SETUP_GUI_PREFIX=${wine_prefix};SETUP_GUI_PROGRAMS=${TVSETUP_TEST_OUT};SETUP_GUI_SHOTS=${CMAKE_BINARY_DIR}/test-shots;SETUP_GUI_DRIVER=${real_driver_files}")
endif()

# ---- Image checks (label windows-images) -------------------------------------
# tvsetup_image_check(TARGET SUBSYSTEM EXPORTS DLLS)
function(tvsetup_image_check target subsystem exports dlls)
  add_test(NAME windows-images.${target}
           COMMAND bash ${setup_dir}/wine/check-setup-image.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:${target}> ${subsystem}
                   "${exports}" "${dlls}")
  set_tests_properties(windows-images.${target} PROPERTIES LABELS windows-images)
endfunction()
tvsetup_image_check(Tvcf7360 2 "" "kernel32.dll user32.dll gdi32.dll comctl32.dll msvcrt.dll")
tvsetup_image_check(Tvcf6360 2 "" "kernel32.dll user32.dll gdi32.dll comctl32.dll msvcrt.dll")
tvsetup_image_check(Panlet 2 "CPlApplet" "kernel32.dll user32.dll msvcrt.dll")
tvsetup_image_check(Setaid 2 "ProcSetaid" "kernel32.dll advapi32.dll setupapi.dll msvcrt.dll")

# The co-installer's test under wine (label wine).
add_executable(setaid-test ${setup_dir}/wine/setaid_test.cpp ${setup_dir}/wine/import_patch.cpp)
target_compile_options(setaid-test PRIVATE ${TVSETUP_FLAGS} -U_WIN32_WINNT -D_WIN32_WINNT=0x0600)
target_include_directories(setaid-test PRIVATE ${TVKD_REPOSITORY})
target_link_options(setaid-test PRIVATE -static)
target_link_libraries(setaid-test PRIVATE setupapi advapi32)
set_target_properties(setaid-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVSETUP_TEST_OUT})
add_test(NAME wine.setaid
         COMMAND bash ${wine_run} ${wine_prefix} ${setup_dir}/wine/setaid.bat $<TARGET_FILE:setaid-test>
                 $<TARGET_FILE:Setaid> ${TVKD_OUT}/Tvnf7360.ine ${TVKD_OUT}/Tvnf7360.inf)
set_tests_properties(wine.setaid PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix
                                            TIMEOUT 300)
add_test(NAME windows-images.setup-resources
         COMMAND Python3::Interpreter ${setup_dir}/wine/check-setup-resources.py $<TARGET_FILE:Tvcf7360>
                 $<TARGET_FILE:Tvcf6360> $<TARGET_FILE:Panlet>)
set_tests_properties(windows-images.setup-resources PROPERTIES LABELS windows-images)
