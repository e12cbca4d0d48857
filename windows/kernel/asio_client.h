// The unit's ASIO client, as far as the unit's teardown needs it.
#pragma once

struct DeviceContext;

// Signals the client's events, detaches it from the engine and completes its
// pending shared-buffer request.
void ReleaseAsioClient(DeviceContext* device);
