// Stands in for the ASIO client: a unit's client is an attachment record
// without taps, so releasing it only detaches it, and a transfer error has
// nothing to re-align.
#include "windows/kernel/asio_client.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/standins/recorder.h"

void ReleaseAsioClient(DeviceContext* device) {
    RecordStandinCall(StandinCall::ReleaseAsioClient, device);
    EngineDetachClient(&device->Engine, &device->Engine.AsioClient.Attachment);
}

void AsioTransferError(ClientStream*) {}
