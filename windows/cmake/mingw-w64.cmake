# What the cross tree's targets share: mingw-w64's compilers of the posix
# thread model (the win32 one has no std::thread, which the user-mode test
# programs need), its resource compiler, binary tools and target root, for the
# target TVKD_TARGET that the toolchain file including this one names.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TVKD_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TVKD_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${TVKD_TARGET}-windres)
set(CMAKE_DLLTOOL ${TVKD_TARGET}-dlltool)
set(CMAKE_OBJDUMP ${TVKD_TARGET}-objdump)
set(CMAKE_OBJCOPY ${TVKD_TARGET}-objcopy)

set(CMAKE_FIND_ROOT_PATH /usr/${TVKD_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
