// Reading a configuration descriptor as the bus and usbd.sys's helpers do:
// descriptor by descriptor, by bLength, within wTotalLength (or the bytes
// there are, when fewer), stopping at a length below 2 or at a descriptor
// that would end past the last byte.
#pragma once

#include <cstddef>
#include <vector>

#include "windows/sim/usb/usb.h"

namespace winsim::usb {

struct EndpointInfo {
    UCHAR address = 0;
    UCHAR attributes = 0;
    USHORT max_packet = 0;
    UCHAR interval = 0;

    bool in() const { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
    USBD_PIPE_TYPE type() const { return static_cast<USBD_PIPE_TYPE>(attributes & USB_ENDPOINT_TYPE_MASK); }
};

// One alternate setting of an interface with the endpoint descriptors that
// follow it (at most bNumEndpoints of them).
struct AlternateInfo {
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    UCHAR number = 0;
    UCHAR alternate = 0;
    UCHAR declared_endpoints = 0;  // bNumEndpoints
    std::vector<EndpointInfo> endpoints;

    // Every endpoint it declares has its descriptor.
    bool complete() const { return endpoints.size() == declared_endpoints; }
};

// The length the walk keeps to: wTotalLength, at most the bytes there are.
size_t walk_length(const UCHAR* configuration, size_t available);

// Calls visit(offset, bLength, bDescriptorType) for each descriptor from
// start on; visit returns false to stop.
template <class Visit>
void walk_descriptors(const UCHAR* configuration, size_t length, size_t start, Visit&& visit) {
    for (size_t offset = start; offset + 2 <= length;) {
        UCHAR size = configuration[offset];
        if (size < 2 || offset + size > length) return;
        if (!visit(offset, size, configuration[offset + 1])) return;
        offset += size;
    }
}

// Every alternate setting of every interface, in descriptor order.
std::vector<AlternateInfo> parse_configuration(const UCHAR* configuration, size_t available);

}  // namespace winsim::usb
