// The opens and instance messages of the four kinds, until their devices
// land: an open of a present unit answers MMSYSERR_NOTSUPPORTED, and no
// instance exists to send messages to.
#include "windows/mme/driver_entry.h"

#include <mmsystem.h>

namespace mme {

DWORD OpenDevice(DeviceKind, SubDevice&, DWORD_PTR, DWORD_PTR, DWORD_PTR) { return MMSYSERR_NOTSUPPORTED; }

DWORD InstanceMessage(DeviceKind, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) { return MMSYSERR_NOTSUPPORTED; }

}  // namespace mme
