// The unit's USB-MIDI transports: one for MIDI output, one for MIDI input.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/usb_pipe.h"

struct DeviceContext;
struct UsbEndpoint;

struct MidiTransport {
    UsbEndpoint* Endpoint;
    DeviceContext* Device;
    MidiPipe Pipe;  // its bulk contexts, from the unit's start
};

struct MidiOutTransport : MidiTransport {};
struct MidiInTransport : MidiTransport {};

// Construction at the unit's start.
void InitializeMidiOutTransport(MidiOutTransport* transport, UsbEndpoint* endpoint, DeviceContext* device);
void InitializeMidiInTransport(MidiInTransport* transport, UsbEndpoint* endpoint, DeviceContext* device);

// Runs the transport's pump (for MIDI input: starts the reader).
void StartMidiTransport(MidiTransport* transport);
// Sets the MIDI-out ring to empty: read and write at the first slot.
void EmptyMidiOutRing(MidiOutTransport* transport);
// Waits until no transfer of the transport is in flight.
void StopMidiTransport(MidiTransport* transport);
// Cancels the transport's transfer contexts and waits for them.
void CancelMidiTransfers(MidiTransport* transport);
