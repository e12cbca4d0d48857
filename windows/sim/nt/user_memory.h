// What the driver's Linux build asks of a simulated process's memory, in a
// header the kernel sources (C++17) include.
#pragma once

#include <cstddef>

namespace winsim {

// Whether the process the calling thread acts for has [address, address +
// length) mapped, all of it inside one of its areas (a length of 0 always
// is); false for a thread acting for no process. The Linux form of the
// driver's guarded copy of caller memory asks this in place of a fault.
bool user_range_mapped(const void* address, size_t length);

}  // namespace winsim
