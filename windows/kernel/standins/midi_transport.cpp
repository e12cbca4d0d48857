// Stands in for the USB-MIDI transports: they are constructed without transfer
// contexts, and starting, stopping and cancelling have nothing to do.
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

void StopMidiTransport(MidiTransport* transport) {
    RecordStandinCall(StandinCall::StopMidiTransport, transport);
}

void CancelMidiTransfers(MidiTransport* transport) {
    RecordStandinCall(StandinCall::CancelMidiTransfers, transport);
}
