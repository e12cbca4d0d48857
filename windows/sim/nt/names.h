// The object namespace: \Device and \DosDevices (which \?? names too), their
// device objects and symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "windows/sim/nt/ntddk.h"

namespace winsim {

class KernelState;

struct Path {
    std::string key;      // case-folded, with \?? written as \DosDevices
    std::string display;  // as given, with \?? written as \DosDevices
};

// A name for a new object: a directory and one component.
NTSTATUS parse_new_name(std::string_view name, Path* path);

// What an open of an NT path reaches, through any chain of links: the device
// and the rest of the path after its name (the file name the driver sees).
NTSTATUS resolve(const KernelState& k, std::string_view path, PDEVICE_OBJECT* device, std::string* rest);

}  // namespace winsim
