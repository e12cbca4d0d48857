// Stands in for the ASIO client: a unit has none yet, so there is nothing to
// release.
#include "windows/kernel/asio_client.h"

#include "windows/kernel/standins/recorder.h"

void ReleaseAsioClient(DeviceContext* device) { RecordStandinCall(StandinCall::ReleaseAsioClient, device); }
