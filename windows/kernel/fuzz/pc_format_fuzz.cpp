// Data formats as the port class hands them to the wave miniport, each blob
// exactly FormatSize bytes long: through NewStream, SetFormat of an open
// stream, and as the client's range of an intersection. Nothing is read past
// the blob; an accepted format's buffer is a whole number of frames within
// 14,400..131,064 bytes; a refused one leaves the pin as it was; nothing is
// left once the unit is gone.
#include <cstring>
#include <vector>

#include "windows/kernel/device_context.h"
#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/port_class_pin.h"
#include "windows/kernel/tools/sim_portclass.h"
#include "windows/kernel/wave_miniport.h"

namespace {

using tvkd_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The port class passes a whole header at least.
    if (size < 1 + sizeof(KSDATAFORMAT)) {
        return 0;
    }
    uint8_t op = data[0];
    // Exactly the blob's bytes on the heap, so that a read past it is seen.
    std::vector<uint8_t> blob(data + 1, data + size);
    ULONG length = ULONG(blob.size());
    std::memcpy(blob.data(), &length, sizeof length);
    auto* format = reinterpret_cast<PKSDATAFORMAT>(blob.data());

    tvkd_sim::Session session;
    std::vector<std::string> out;
    check(!session.run("plug", out) && out == std::vector<std::string>{"plug 1 status=0x00000000"},
          "the unit does not start");
    DeviceContext* device = session.device(1);
    MiniportWaveCyclic* miniport = device->Subdevices.Records[0].Created;
    check(miniport != nullptr, "no wave miniport");
    BOOLEAN capture = (op & 1) != 0;
    PortClassPinClient* client = capture ? &device->Engine.RecordingPin : &device->Engine.PlaybackPin;

    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS status;
    if (op & 2) {
        // SetFormat of an open stream of the default format.
        std::vector<uint8_t> base = tvkd_sim::pcm_data_format(2, 16);
        status = miniport->NewStream(&stream, nullptr, NonPagedPool, capture ? 2 : 1, capture,
                                     reinterpret_cast<PKSDATAFORMAT>(base.data()), &dma, &group);
        check(status == STATUS_SUCCESS, "the default format is refused");
        WaveFormatBlock before = client->Format;
        if (op & 4) stream->SetState(KSSTATE_RUN);
        status = stream->SetFormat(format);
        if (!NT_SUCCESS(status)) {
            check(std::memcmp(&before, &client->Format, sizeof before) == 0,
                  "a refused format changed the pin");
        }
        check(!(op & 4) || status == STATUS_INVALID_DEVICE_REQUEST, "a running stream took a format");
    } else {
        status = miniport->NewStream(&stream, nullptr, NonPagedPool, capture ? 2 : 1, capture, format, &dma,
                                     &group);
        if (NT_SUCCESS(status)) {
            ULONG bytes = dma->BufferSize();
            check(bytes >= 14400 && bytes <= 131064, "the buffer is outside 14,400..131,064 bytes");
            check(bytes % client->Format.BlockAlign == 0, "the buffer is no whole number of frames");
        } else {
            check(stream == nullptr && dma == nullptr && client->BufferBase == nullptr,
                  "a refused format left a stream");
        }
    }
    // The blob as the client's range of an intersection, into a result
    // buffer of the length asked.
    std::vector<uint8_t> result((op >> 3) * 8);
    ULONG produced = 0;
    PPCFILTER_DESCRIPTOR filter = nullptr;
    miniport->GetDescription(&filter);
    PKSDATARANGE own = filter->Pins[capture ? 2 : 1].KsPinDescriptor.DataRanges[0];
    status = miniport->DataRangeIntersection(capture ? 2 : 1, format, own, ULONG(result.size()),
                                             result.empty() ? nullptr : result.data(), &produced);
    check(produced == 104, "the intersection's length is not 104");
    if (NT_SUCCESS(status)) {
        WaveFormatBlock block;
        check(CheckWaveFormat(reinterpret_cast<PKSDATAFORMAT>(result.data()), 2, 44100, &block) ==
                  STATUS_SUCCESS,
              "the intersection's format fails the format check");
    }
    if (group) group->Release();
    if (dma) dma->Release();
    if (stream) stream->Release();
    check(device->Engine.AttachCount == 0, "a closed stream stays attached");
    tvkd_fuzz::finish(session);
    return 0;
}
