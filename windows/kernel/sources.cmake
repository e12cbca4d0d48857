# The driver's sources, which the cross tree builds into the image and the
# Linux tree into tvkd_core: every source of windows/kernel and its stand-ins.
# The image alone also gets image/ (the C++ run-time support, the DDK's
# interface identifiers and the guarded copy in assembly, which the Linux
# build has from elsewhere).
set(TVKD_KERNEL_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB TVKD_KERNEL_SOURCES CONFIGURE_DEPENDS ${TVKD_KERNEL_DIR}/*.cpp ${TVKD_KERNEL_DIR}/standins/*.cpp)
# The 2000/XP driver's own sources: the port-class adapter with its
# subdevices, power object and start, and its DriverEntry. The 98/ME driver
# (TVKD_98ME) builds every other source, with its forms of its own in w98/.
foreach(name adapter_power driver subdevices topology_miniport unknown wave_miniport unit_lifecycle)
  list(APPEND TVKD_2000XP_SOURCES ${TVKD_KERNEL_DIR}/${name}.cpp)
endforeach()
set(TVKD_98ME_SOURCES ${TVKD_KERNEL_SOURCES})
list(REMOVE_ITEM TVKD_98ME_SOURCES ${TVKD_2000XP_SOURCES})
file(GLOB TVKD_98ME_OWN_SOURCES CONFIGURE_DEPENDS ${TVKD_KERNEL_DIR}/w98/*.cpp)
list(APPEND TVKD_98ME_SOURCES ${TVKD_98ME_OWN_SOURCES})
file(GLOB TVKD_IMAGE_SOURCES CONFIGURE_DEPENDS ${TVKD_KERNEL_DIR}/image/*.cpp ${TVKD_KERNEL_DIR}/image/*.S)
# The kernel's C++: no exceptions, RTTI or thread-safe statics, in both builds.
set(TVKD_KERNEL_CXX_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics -Wno-multichar)
