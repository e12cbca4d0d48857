// The engine-side object of one client (ASIO, MME wave out or in, DirectSound,
// a port-class wave pin) and the record through which it attaches its taps to
// the engine.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/ring_tap.h"

constexpr LONG kTapChannels = 32;

// Which of the engine's channels a client's taps serve; a null pointer means
// no tap for that channel.
struct ClientAttachment {
    LONG Attached;
    RingTap* Output[kTapChannels];
    RingTap* Input[kTapChannels];

    // Not attached, no taps.
    void Clear();
};

// Every client stream begins with its attachment record.
class ClientStream {
  public:
    ClientAttachment Attachment;
};
