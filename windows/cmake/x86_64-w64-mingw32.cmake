# The x86-64 Windows target of the cross tree: the same sources, for the wine
# tests' 64-bit prefix.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TVKD_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
