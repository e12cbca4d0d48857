// Stands in for the USB-MIDI transports: their pipes' bulk contexts are built
// at the unit's start, but nothing is ever sent or read on them, and there is
// no ring yet, so starting, stopping, cancelling and emptying the ring have
// nothing to do.
#include "windows/kernel/midi_transport.h"

#include "windows/kernel/standins/recorder.h"

void InitializeMidiOutTransport(MidiOutTransport* transport, UsbEndpoint* endpoint, DeviceContext* device) {
    transport->Endpoint = endpoint;
    transport->Device = device;
}

void InitializeMidiInTransport(MidiInTransport* transport, UsbEndpoint* endpoint, DeviceContext* device) {
    transport->Endpoint = endpoint;
    transport->Device = device;
}

void StartMidiTransport(MidiTransport* transport) {
    RecordStandinCall(StandinCall::StartMidiTransport, transport);
}

void EmptyMidiOutRing(MidiOutTransport* transport) {
    RecordStandinCall(StandinCall::EmptyMidiOutRing, transport);
}

void StopMidiTransport(MidiTransport* transport) {
    RecordStandinCall(StandinCall::StopMidiTransport, transport);
}

void CancelMidiTransfers(MidiTransport* transport) {
    RecordStandinCall(StandinCall::CancelMidiTransfers, transport);
}
