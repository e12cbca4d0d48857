// The test bus's control device, \\.\TvkdTestBus (test material only): the
// requests a test program sends it (METHOD_BUFFERED, little-endian 32-bit
// words) and their records. Plain C++ with fixed-width types, included by the
// bus driver and by the test programs.
//
//   kBusPlug          no input; output two words, the plug number (counted
//                     from 1) and the status with which the unit completed
//                     IRP_MN_START_DEVICE (STATUS_IO_TIMEOUT when no start
//                     came within 30 s, or when its driver's start did not
//                     end within 30 s); returns once the unit's whole stack
//                     has started;
//   kBusUnplug        input the plug number; output the status of the
//                     removal (STATUS_IO_TIMEOUT when it did not end within
//                     30 s), or STATUS_INVALID_PARAMETER for a number not
//                     plugged; returns once the function driver has left the
//                     unit;
//   kBusSurpriseUnplug as kBusUnplug, but the unit goes away first: every
//                     pending transfer completes with USBD_STATUS_DEVICE_GONE
//                     and STATUS_DEVICE_NOT_CONNECTED and every later request
//                     is refused so, as a pulled cable does, before the Plug
//                     and Play removal;
//   kBusMidiIn        input BusMidiIn: bytes the unit sends on its bulk IN
//                     endpoint, to the pending reads (STATUS_BUFFER_OVERFLOW
//                     when its queue cannot hold them);
//   kBusFault         input BusFault: an error burst on an endpoint;
//   kBusShortCapture  input BusShortCapture: the next capture packets carry
//                     fewer frames;
//   kBusUnitState     input the plug number; output BusUnitState;
//   kBusPlayed        input BusLogQuery; output BusLogReply, then the bytes of
//                     the playback stream (every playback packet's bytes in
//                     order) from the query's index on;
//   kBusPackets       input BusLogQuery; output BusLogReply, then BusPacket
//                     entries of every isochronous packet the unit moved;
//   kBusMidiOut       input BusLogQuery; output BusLogReply, then BusMidiWord
//                     entries of every MIDI OUT packet the unit received.
// A plug number not plugged is refused with STATUS_INVALID_PARAMETER (the
// unplugs answer it in their output instead); any other code with
// STATUS_INVALID_DEVICE_REQUEST, which makes it a request that only waits for
// the ones before it (the driver host runs them in order).
#pragma once

#include <stdint.h>

#define TVKD_TEST_BUS_CODE(n) (0x00222000u + 4u * (n))

constexpr uint32_t kBusPlug = TVKD_TEST_BUS_CODE(0);
constexpr uint32_t kBusUnplug = TVKD_TEST_BUS_CODE(1);
constexpr uint32_t kBusBarrier = TVKD_TEST_BUS_CODE(2);  // no such request
constexpr uint32_t kBusSurpriseUnplug = TVKD_TEST_BUS_CODE(3);
constexpr uint32_t kBusMidiIn = TVKD_TEST_BUS_CODE(4);
constexpr uint32_t kBusFault = TVKD_TEST_BUS_CODE(5);
constexpr uint32_t kBusShortCapture = TVKD_TEST_BUS_CODE(6);
constexpr uint32_t kBusUnitState = TVKD_TEST_BUS_CODE(7);
constexpr uint32_t kBusPlayed = TVKD_TEST_BUS_CODE(8);
constexpr uint32_t kBusPackets = TVKD_TEST_BUS_CODE(9);
constexpr uint32_t kBusMidiOut = TVKD_TEST_BUS_CODE(10);

constexpr uint32_t kBusMaxMidiIn = 256;

struct BusMidiIn {
    uint32_t Plug;
    uint32_t Count;  // bytes used of Bytes
    uint8_t Bytes[kBusMaxMidiIn];
};

// The next Count transfers on Endpoint (0: any) fail with Usbd: completed in
// their time, or refused inside IoCallDriver when Refuse is non-zero.
struct BusFault {
    uint32_t Plug;
    uint32_t Endpoint;
    int32_t Count;
    uint32_t Refuse;
    int32_t Usbd;
};

// The next Count capture packets carry at most Frames frames.
struct BusShortCapture {
    uint32_t Plug;
    int32_t Count;
    uint32_t Frames;
};

struct BusUnitState {
    uint32_t Frame;            // the bus's frame number now
    uint32_t Gone;             // went away (a surprise unplug)
    uint32_t Configured;       // a configuration is selected
    uint32_t PendingIso;       // isochronous transfers pending
    uint32_t PendingBulk;      // bulk transfers pending
    uint32_t CapturePackets;   // produced so far
    uint32_t PlayedPackets;    // playback packets taken so far
    uint32_t FailedTransfers;  // completed with an error by a fault
    uint32_t Cancelled;        // transfers cancelled
    uint32_t MidiInQueued;     // bytes not yet read
    uint32_t MostLate;         // frames: the latest completion after its due frame
    uint32_t TimerRuns;        // of the bus's timer so far
    uint32_t VendorRequests;   // answered so far
    uint32_t VendorValue;      // the last one's wValue and bRequest << 16
    uint32_t CaptureIndex;     // the capture signal's next frame (frames sent so far)
};

// A log's entries (or bytes) from Index on, as many as the output holds.
struct BusLogQuery {
    uint32_t Plug;
    uint32_t Reserved;
    uint64_t Index;
};

struct BusLogReply {
    uint64_t Total;  // entries (bytes) logged so far
    uint64_t First;  // the index of the first one that follows (older ones are gone)
    uint32_t Count;  // entries (bytes) that follow
    uint32_t Reserved;
};

struct BusPacket {
    uint32_t Frame;
    uint8_t Endpoint;
    uint8_t Failed;  // the packet's status was an error
    uint16_t Bytes;  // moved
};

struct BusMidiWord {
    uint32_t Word;   // the 4-byte USB-MIDI packet, little-endian
    uint32_t Frame;  // the frame it completed in
};

static_assert(sizeof(BusLogReply) == 24 && sizeof(BusPacket) == 8 && sizeof(BusMidiWord) == 8,
              "the bus's records have fixed sizes on both architectures");
