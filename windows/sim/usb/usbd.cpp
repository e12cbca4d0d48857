// usbd.sys's configuration helpers for the Linux build, and the reading of a
// configuration descriptor the bus shares with them.
#include <cstring>

#include "windows/sim/nt/state.h"
#include "windows/sim/usb/descriptors.h"

namespace winsim::usb {

// The bytes a walk may cover: wTotalLength, read low byte first from bytes 2 and 3, cut to what is
// available. Bytes 0x20 0x01 give 288, so with 255 bytes available the result is 255. Below 4
// bytes the length field is not whole and is not read.
size_t walk_length(const UCHAR* configuration, size_t available) {
    if (available < 4) return available;
    size_t total = configuration[2] | (configuration[3] << 8);
    return total < available ? total : available;
}

// Builds a flat list in descriptor order: an interface descriptor opens an entry, and the
// endpoints after it go to the latest entry until that one is complete. Each entry's descriptor
// pointer points into the caller's buffer, which must outlive the list.
std::vector<AlternateInfo> parse_configuration(const UCHAR* configuration, size_t available) {
    std::vector<AlternateInfo> out;
    walk_descriptors(
        configuration, walk_length(configuration, available), 0, [&](size_t offset, UCHAR size, UCHAR type) {
            const UCHAR* d = configuration + offset;
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE && size >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
                AlternateInfo alternate;
                alternate.descriptor = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
                alternate.number = d[2];
                alternate.alternate = d[3];
                alternate.declared_endpoints = d[4];
                out.push_back(alternate);
            } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && size >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                       !out.empty() && !out.back().complete()) {
                EndpointInfo endpoint;
                endpoint.address = d[2];
                endpoint.attributes = d[3];
                // Assembled from bytes, so neither alignment nor the host's byte order matters:
                // 0x20 0x01 gives 288.
                endpoint.max_packet = static_cast<USHORT>(d[4] | (d[5] << 8));
                endpoint.interval = d[6];
                out.back().endpoints.push_back(endpoint);
            }
            return true;
        });
    return out;
}

}  // namespace winsim::usb

using namespace winsim::usb;

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    auto base = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    // No buffer size is passed in, so the caller must have all wTotalLength bytes in memory.
    size_t length = ConfigurationDescriptor->wTotalLength;
    auto start = static_cast<size_t>(static_cast<const UCHAR*>(StartPosition) - base);
    // A StartPosition below the descriptor would wrap to a huge offset, so the pointers are
    // compared as well as the offset.
    if (static_cast<const UCHAR*>(StartPosition) < base || start >= length) return nullptr;
    // The wanted value is a LONG so that -1 stays apart from every byte value: 255 matches only
    // 0xFF, -1 matches anything.
    auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; };
    PUSB_INTERFACE_DESCRIPTOR found = nullptr;
    walk_descriptors(base, length, start, [&](size_t offset, UCHAR size, UCHAR type) {
        auto d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(base + offset));
        // The size test comes before the field tests, so that a descriptor shorter than 9 bytes is
        // not read past its end.
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && size >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            matches(InterfaceNumber, d->bInterfaceNumber) &&
            matches(AlternateSetting, d->bAlternateSetting) && matches(InterfaceClass, d->bInterfaceClass) &&
            matches(InterfaceSubClass, d->bInterfaceSubClass) &&
            matches(InterfaceProtocol, d->bInterfaceProtocol)) {
            found = d;
            return false;
        }
        return true;
    });
    return found;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    // The UCHAR arguments widen to 0..255 and so cannot become the -1 wildcard; only class,
    // subclass and protocol are left open.
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, -1, -1, -1);
}

// Works in two passes over the chosen interfaces, one to add up the size and one to fill the
// entries. Both size an entry from declared_endpoints and must go on doing so, or the entries
// would run past the allocation.
PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSHORT Siz) {
    *Siz = 0;
    auto base = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    // Alternate setting 0 of each interface number, in descriptor order.
    std::vector<AlternateInfo> interfaces;
    for (const AlternateInfo& a : parse_configuration(base, ConfigurationDescriptor->wTotalLength)) {
        bool seen = false;
        // Only entries already taken are compared, so a repeated alternate setting 0 is dropped
        // but an earlier non-zero setting does not block it. Settings (0,0), (0,1), (1,0) give
        // entries for interfaces 0 and 1.
        for (const AlternateInfo& b : interfaces) seen |= b.number == a.number;
        if (a.alternate == 0 && !seen) interfaces.push_back(a);
    }
    if (interfaces.empty()) return nullptr;
    // Counted up to Interface, not with sizeof, since the first entry's size is added below like
    // the others. With 8-byte pointers, interfaces of 0 and 2 endpoints take 40 + 24 + 72 = 136
    // bytes.
    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (const AlternateInfo& a : interfaces) size += GET_USBD_INTERFACE_SIZE(a.declared_endpoints);
    // The URB's Length and *Siz are 16 bits wide; a larger size would be cut short by the casts
    // below.
    if (size > 0xFFFF) return nullptr;
    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, 'USBD'));
    if (!urb) return nullptr;
    // Clears the handles and the fields that the bus fills. The block can be smaller than
    // sizeof(URB), so only size bytes may be touched.
    std::memset(urb, 0, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    auto entry = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (const AlternateInfo& a : interfaces) {
        auto information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry);
        information->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(a.declared_endpoints));
        information->InterfaceNumber = a.number;
        information->AlternateSetting = 0;
        information->NumberOfPipes = a.declared_endpoints;
        PUSBD_PIPE_INFORMATION pipes = information->Pipes;
        // Pipes is declared with one element and the rest lie in the entry's extra room. With no
        // endpoints not even Pipes[0] belongs to the entry, and the loop writes nothing.
        for (ULONG i = 0; i < a.declared_endpoints; i++) pipes[i].MaximumTransferSize = 4096;
        // Entries lie end to end at varying sizes, so a reader must also step by Length.
        entry += information->Length;
    }
    *Siz = static_cast<USHORT>(size);
    return urb;
}

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    winsim::KernelState& k = winsim::ks();
    {
        // The lock covers only the shared counter, and a call with a null record is counted too.
        std::lock_guard lock(k.m);
        k.usbd_version_calls++;
    }
    if (VersionInformation) {
        VersionInformation->USBDI_Version = 0x300;
        VersionInformation->Supported_USB_Version = 0x110;
    }
}
