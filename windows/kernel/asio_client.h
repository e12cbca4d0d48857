// The unit's ASIO client, as far as the unit's teardown and the transfer
// cycle need it.
#pragma once

struct DeviceContext;
class ClientStream;

// Signals the client's events, detaches it from the engine and completes its
// pending shared-buffer request.
void ReleaseAsioClient(DeviceContext* device);
// A transfer failed: the client goes back to aligning its buffer halves
// (DISPATCH_LEVEL or below).
void AsioTransferError(ClientStream* client);
