// The engine's pipes and their transfer contexts: pools and in-flight limits,
// sizes per transfer length and rate, the capture URB, allocations that fail
// at every step, aborts, IRP reuse, the MIDI contexts of the unit's start and
// the two synchronous requests.
#include "windows/kernel/device_context.h"
#include "windows/kernel/pool.h"
#include "windows/kernel/tests/stream_test.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;

size_t pool_blocks(winsim::Kernel& kernel) {
    size_t blocks = 0;
    for (const winsim::PoolTag& tag : kernel.pool()) {
        blocks += tag.tag == kTvkdTag ? tag.blocks : 0;
    }
    return blocks;
}

template <class Pipe>
LONG taken(Pipe& pipe) {
    LONG n = 0;
    for (LONG i = 0; i < pipe.PoolSize; ++i) {
        n += pipe.ContextAt(i)->InUse;
    }
    return n;
}

// Frees every context taken from the pipe again, as their completions would.
void release_all(UsbPipe& pipe) {
    for (LONG i = 0; i < pipe.PoolSize; ++i) {
        TransferContext* context = pipe.ContextAt(i);
        if (context->InUse) {
            SpinLockGuard lock(&pipe.CompletionLock);
            pipe.ReleaseContext(context);
        }
    }
}

// Nothing of either pool is left.
void expect_nothing_allocated(StreamingEngine* engine) {
    for (UsbPipe* pipe : std::initializer_list<UsbPipe*>{&engine->Capture, &engine->Playback}) {
        for (LONG i = 0; i < pipe->PoolSize; ++i) {
            TransferContext* context = pipe->ContextAt(i);
            EXPECT_EQ(context->Irp, nullptr) << i;
            EXPECT_FALSE(context->HasUrb()) << i;
            EXPECT_FALSE(context->HasBuffer()) << i;
            EXPECT_EQ(context->InUse, 0);
            EXPECT_EQ(context->Owner, nullptr);
        }
    }
}

class PipeTest : public StreamTest {
  protected:
    void SetUp() override { plug_unit(); }
};

struct PipeCase {
    const char* name;
    std::function<void(PipeTest&)> body;
};

const PipeCase kPipeCases[] = {
    {"CaptureRefusesANinthTransferInFlightWithTwoContextsFree",
     [](PipeTest& t) {
         StreamingEngine* engine = t.engine();
         ASSERT_TRUE(AllocateTransfers(engine));
         for (int i = 0; i < 8; ++i) {
             EXPECT_NE(engine->Capture.TakeFreeContext(), nullptr) << i;
         }
         EXPECT_EQ(engine->Capture.TakeFreeContext(), nullptr);
         EXPECT_EQ(engine->Capture.InFlight, 8);
         EXPECT_EQ(kCapturePoolSize - taken(engine->Capture), 2);
         release_all(engine->Capture);
         EXPECT_EQ(engine->Capture.InFlight, 0);
         FreeTransfers(engine);
     }},
    {"PlaybackTakesAllSixteen",
     [](PipeTest& t) {
         StreamingEngine* engine = t.engine();
         ASSERT_TRUE(AllocateTransfers(engine));
         std::vector<TransferContext*> contexts;
         for (int i = 0; i < 16; ++i) {
             contexts.push_back(engine->Playback.TakeFreeContext());
             ASSERT_NE(contexts.back(), nullptr) << i;
             // In pool order, each leading to the pipe's completion.
             EXPECT_EQ(contexts.back(), engine->Playback.At(i));
             EXPECT_EQ(contexts.back()->Owner, &engine->Playback);
         }
         EXPECT_EQ(engine->Playback.TakeFreeContext(), nullptr);
         release_all(engine->Playback);
         FreeTransfers(engine);
     }},
    {"MidiOutLimitIsTwoOnOneProcessorAndOneOnTwo",
     [](PipeTest& t) {
         for (int cpus : {1, 2, 4}) {
             SCOPED_TRACE(cpus);
             t.restart({}, cpus);
             DeviceContext* device = t.plug_running(1);
             ASSERT_NE(device, nullptr);
             EXPECT_EQ(device->MidiOut.Pipe.PoolSize, 2);
             EXPECT_EQ(device->MidiOut.Pipe.InFlightLimit, cpus == 1 ? 2 : 1);
             EXPECT_EQ(device->MidiIn.Pipe.PoolSize, 1);
             EXPECT_EQ(device->MidiIn.Pipe.InFlightLimit, 1);
             for (MidiPipe* pipe : {&device->MidiOut.Pipe, &device->MidiIn.Pipe}) {
                 for (LONG i = 0; i < pipe->PoolSize; ++i) {
                     BulkTransferContext& context = pipe->Contexts[i];
                     EXPECT_NE(context.Irp, nullptr);
                     EXPECT_NE(context.Urb, nullptr);
                     EXPECT_NE(context.Data, nullptr);
                     EXPECT_EQ(context.RecordSize(), sizeof(BulkTransferContext));
                 }
             }
             // A taken bulk context goes back when its transfer completes.
             MidiPipe& out = device->MidiOut.Pipe;
             LONG limit = out.InFlightLimit;
             for (LONG i = 0; i < limit; ++i) {
                 EXPECT_NE(out.TakeFreeContext(), nullptr);
             }
             EXPECT_EQ(out.TakeFreeContext(), nullptr);
             release_all(out);
         }
     }},
    {"SizesFollowTheTransferLengthAndTheRate",
     [](PipeTest& t) {
         struct Size {
             LONG bufSize, rate, packets, largest;
         };
         for (Size size : {Size{0, 44100, 1, 52}, Size{4, 44100, 3, 52}, Size{7, 44100, 10, 52},
                           Size{4, 48000, 3, 57}, Size{4, 96000, 3, 105}}) {
             SCOPED_TRACE(std::to_string(size.rate) + " Hz, BufSize " + std::to_string(size.bufSize));
             t.set_buf_size(size.bufSize);
             StreamingEngine* engine = t.engine();
             engine->Config->SampleRate = size.rate;
             ASSERT_TRUE(AllocateTransfers(engine));
             EXPECT_EQ(engine->Capture.PacketStride, 6 * size.largest);
             for (IsoTransferContext* context : {engine->Capture.At(0), engine->Capture.At(9),
                                                 engine->Playback.At(0), engine->Playback.At(15)}) {
                 EXPECT_EQ(context->Packets, size.packets);
                 EXPECT_EQ(context->UrbSize, static_cast<LONG>(GET_ISO_URB_SIZE(size.packets)));
                 EXPECT_EQ(context->DataBytes, static_cast<ULONG>(6 * size.largest * size.packets));
                 EXPECT_EQ(context->FrameBytes, 6);
                 EXPECT_EQ(context->StackSize, t.device_->Usb.LowerDevice->StackSize + 1);
                 EXPECT_EQ(context->Irp->StackCount, context->StackSize);
             }
             FreeTransfers(engine);
             engine->Config->SampleRate = 44100;
         }
     }},
    {"CaptureUrbOfFourPackets",
     [](PipeTest& t) {
         t.set_buf_size(5);  // 4 ms
         StreamingEngine* engine = t.engine();
         ASSERT_TRUE(AllocateTransfers(engine));
         ASSERT_EQ(SubmitCaptureTransfer(engine), 1);
         IsoTransferContext* context = engine->Capture.At(0);
         const struct _URB_ISOCH_TRANSFER& urb = context->Urb->UrbIsochronousTransfer;
         EXPECT_EQ(urb.Hdr.Function, 0x000A);
         EXPECT_EQ(urb.Hdr.Length, GET_ISO_URB_SIZE(4));
         EXPECT_EQ(urb.TransferFlags, 5u);
         EXPECT_EQ(urb.NumberOfPackets, 4u);
         EXPECT_EQ(urb.TransferBufferLength, 1248u);
         EXPECT_EQ(urb.TransferBuffer, context->Data);
         EXPECT_EQ(urb.StartFrame, 0u);
         std::vector<ULONG> offsets;
         for (ULONG i = 0; i < 4; ++i) {
             offsets.push_back(urb.IsoPacket[i].Offset);
         }
         EXPECT_THAT(offsets, ElementsAre(0, 312, 624, 936));
         // Its IRP is ready for the bus: the URB at the next stack location.
         PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(context->Irp);
         EXPECT_EQ(next->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
         EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
         EXPECT_EQ(next->Parameters.Others.Argument1, context->Urb);
         EXPECT_EQ(next->CompletionRoutine, TransferComplete);
         // No pipe is open outside a stream: the bus refuses it, and its
         // completion frees the context.
         EXPECT_EQ(DrainSends(engine), 1);
         EXPECT_EQ(engine->Capture.InFlight, 0);
         FreeTransfers(engine);
     }},
    {"EveryAllocationOfTheTransfersFailedInTurnLeavesNothing",
     [](PipeTest& t) {
         StreamingEngine* engine = t.engine();
         size_t before = pool_blocks(t.kernel()), irps = t.kernel().irps_outstanding();
         // Per capture context a URB and a buffer, then the same per playback context.
         const ULONG capture_blocks = 2 * kCapturePoolSize, blocks = capture_blocks + 2 * kPlaybackPoolSize;
         for (ULONG nth = 1; nth <= blocks + 1; ++nth) {
             SCOPED_TRACE("pool allocation " + std::to_string(nth));
             if (nth <= blocks) {
                 t.kernel().fail_pool_allocation(nth, kTvkdTag);
             }
             BOOLEAN allocated = AllocateTransfers(engine);
             EXPECT_EQ(allocated, nth > blocks);
             if (!allocated) {
                 expect_nothing_allocated(engine);  // a playback failure frees capture too
                 EXPECT_EQ(pool_blocks(t.kernel()), before);
             }
             FreeTransfers(engine);
             FreeTransfers(engine);  // harmless on freed contexts
             EXPECT_EQ(pool_blocks(t.kernel()), before);
             t.kernel().clear_failures();
         }
         for (ULONG nth = 1; nth <= kCapturePoolSize + kPlaybackPoolSize; ++nth) {
             SCOPED_TRACE("IRP allocation " + std::to_string(nth));
             t.kernel().fail_irp_allocation(nth);
             EXPECT_FALSE(AllocateTransfers(engine));
             expect_nothing_allocated(engine);
             t.kernel().clear_failures();
         }
         EXPECT_EQ(t.kernel().irps_outstanding(), irps);
     }},
    {"AnAbortWithNothingInFlightReturnsAtOnce",
     [](PipeTest& t) {
         StreamingEngine* engine = t.engine();
         ASSERT_TRUE(AllocateTransfers(engine));
         engine->Capture.AbortPipe();
         engine->Playback.AbortPipe();
         EXPECT_EQ(engine->Capture.Stopping, 0);
         EXPECT_FALSE(KeReadStateEvent(&engine->Capture.StopDone));  // nothing signalled it
         FreeTransfers(engine);
     }},
};

class PipeCaseTest : public PipeTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeCaseTest, Holds) { GetParam().body(*this); }

INSTANTIATE_TEST_SUITE_P(Pipes, PipeCaseTest, ::testing::ValuesIn(kPipeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An abort while transfers are in flight cancels them and returns only after
// the last completion; none of those completions reaches the engine's cycle.
TEST_F(PipeTest, AnAbortReturnsAfterTheLastCancelledCompletionWhichTheEngineNeverSees) {
    restart({});
    // Shared with the bus's callbacks, which outlive the test's body.
    struct Watch {
        std::mutex mutex;
        std::map<UCHAR, LONG> in_flight;  // by endpoint, as the bus tells
        std::vector<std::string> seen;
        StreamingEngine* engine = nullptr;
    };
    auto watch = std::make_shared<Watch>();
    winsim::UsbUnitOptions options;
    options.on_transfer = [watch](const winsim::TransferEvent& e) {
        std::lock_guard<std::mutex> lock(watch->mutex);
        if (e.phase == winsim::TransferEvent::Submitted || e.phase == winsim::TransferEvent::Held) {
            ++watch->in_flight[e.endpoint];
        } else if (e.phase == winsim::TransferEvent::Completing) {
            --watch->in_flight[e.endpoint];
        } else if (e.phase == winsim::TransferEvent::Completed && e.status == STATUS_CANCELLED &&
                   watch->engine) {
            // Processed, a cancelled transfer would set the stream error.
            watch->seen.push_back("cancelled, stream error " +
                                  std::to_string(TvkdReadUnlocked(&watch->engine->StreamError)));
        }
    };
    options.on_control = [watch](const winsim::ControlRecord& record) {
        std::lock_guard<std::mutex> lock(watch->mutex);
        if (record.line.rfind("select-interface interface=2 alternate=0", 0) == 0) {
            watch->seen.push_back("capture idle, capture in flight " +
                                  std::to_string(watch->in_flight[kCaptureEndpoint]));
        } else if (record.line.rfind("select-interface interface=1 alternate=0", 0) == 0) {
            watch->seen.push_back("playback idle, playback in flight " +
                                  std::to_string(watch->in_flight[kPlaybackEndpoint]));
        }
    };
    plug_unit(options);
    ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 1000, -1000)), 1);
    clock(20);
    size_t captures = static_cast<size_t>(kBufSizeTable.InFlight[4]), playbacks = 0;
    {
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->engine = engine();
        playbacks = static_cast<size_t>(watch->in_flight[kPlaybackEndpoint]);
        watch->seen.clear();
    }
    EXPECT_GT(playbacks, 0u);
    detach(ClientKind::Play);
    std::vector<std::string> expected(captures, "cancelled, stream error 0");
    expected.push_back("capture idle, capture in flight 0");
    expected.insert(expected.end(), playbacks, "cancelled, stream error 0");
    expected.push_back("playback idle, playback in flight 0");
    {
        std::lock_guard<std::mutex> lock(watch->mutex);
        EXPECT_EQ(watch->seen, expected);
        watch->engine = nullptr;
    }
    EXPECT_EQ(unit().pending(kCaptureEndpoint) + unit().pending(kPlaybackEndpoint),
              0u);  // the bus's lock, taken without the watch's
}

// A test pipe over one capture context of its own, whose completions only
// free the context, for driving the bus directly.
class LoopPipe final : public UsbPipe {
  public:
    NTSTATUS Complete(PDEVICE_OBJECT, PIRP irp, TransferContext* context) override {
        SpinLockGuard lock(&CompletionLock);
        statuses.push_back(irp->IoStatus.Status);
        ReleaseContext(context);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    IsoTransferContext Contexts[1];
    std::vector<NTSTATUS> statuses;
};

TEST_F(PipeTest, AnIsochronousIrpReusedTenThousandTimesLeaksNothing) {
    UsbEndpoint* endpoint = &device_->AudioEndpoints[1];
    ASSERT_TRUE(endpoint->Activate());
    endpoint->RefreshHandle();
    // Each build's form (IoReuseIrp, or IoInitializeIrp on 98/ME), through
    // ReinitTransferIrp; the simulated kernel catches an IRP sent again
    // without it.
    {
        auto pipe = std::make_unique<LoopPipe>();
        pipe->Initialize(nullptr, endpoint, pipe->Contexts, 1, 1);
        IsoTransferContext& context = pipe->Contexts[0];
        context.Irp = endpoint->AllocateIrp(&context.StackSize);
        ASSERT_TRUE(context.Irp && context.AllocateUrb(1, 2) && context.AllocateBuffer(kCaptureStride));
        size_t irps = kernel().irps_outstanding(), blocks = pool_blocks(kernel());
        constexpr int kRounds = 10000;
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_EQ(pipe->TakeFreeContext(), &context);
            PrepareTransferIrp(&context);
            struct _URB_ISOCH_TRANSFER& urb = context.Urb->UrbIsochronousTransfer;
            RtlZeroMemory(context.Urb, static_cast<SIZE_T>(context.UrbSize));
            urb.Hdr.Length = static_cast<USHORT>(context.UrbSize);
            urb.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            urb.PipeHandle = endpoint->PipeHandle;
            urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
            urb.NumberOfPackets = 1;
            urb.TransferBuffer = context.Data;
            urb.TransferBufferLength = kCaptureStride;
            ASSERT_TRUE(endpoint->Call(context.Irp));
            kernel().advance_ms(3);
            ASSERT_EQ(pipe->InFlight, 0) << round;
        }
        EXPECT_EQ(pipe->statuses, std::vector<NTSTATUS>(kRounds, STATUS_SUCCESS));
        EXPECT_EQ(kernel().irps_outstanding(), irps);
        EXPECT_EQ(pool_blocks(kernel()), blocks);
        IoFreeIrp(context.Irp);
        context.FreeUrb();
        context.FreeBuffer();
        unit().take_transfers();
    }
    endpoint->Deactivate();
}

// Both synchronous requests as the unit gets them, and, with their URB's
// allocation failed, nothing sent.
TEST_F(PipeTest, VendorRequestAndFrameNumber) {
    traffic(1);
    kernel().advance_ms(1234);
    EXPECT_EQ(SendVendorRequest(device_, 0xBEEF), STATUS_SUCCESS);
    EXPECT_EQ(GetCurrentFrameNumber(device_), 1234u);
    EXPECT_THAT(traffic(1), ElementsAre("vendor request=2 value=48879 index=0 -> status=0x00000000",
                                        "frame-number -> status=0x00000000 frame=1234"));
    kernel().fail_pool_allocation(1, kTvkdTag);
    EXPECT_EQ(SendVendorRequest(device_, 1), STATUS_INSUFFICIENT_RESOURCES);
    kernel().fail_pool_allocation(1, kTvkdTag);
    EXPECT_EQ(GetCurrentFrameNumber(device_), 0u);
    EXPECT_THAT(traffic(1), ::testing::IsEmpty());
}

// The MIDI contexts of the unit's start: any of their allocations failing
// fails the start with STATUS_UNSUCCESSFUL and leaves none of them.
TEST_F(PipeTest, EveryAllocationOfTheMidiContextsFailedInTurnFailsTheStart) {
    // The start's IRPs before the contexts' (each synchronous request builds one).
    restart({});
    size_t requests_before = 0;
    {
        winsim::UsbUnit probe = session_->plug();
        ASSERT_EQ(probe.plug_status(), STATUS_SUCCESS);
        requests_before = probe.take_control_traffic().size();
        probe.unplug();
    }
    for (ULONG context = 1; context <= kMidiOutPoolSize + kMidiInPoolSize; ++context) {
        SCOPED_TRACE("IRP of context " + std::to_string(context));
        kernel().fail_irp_allocation(static_cast<ULONG>(requests_before) + context);
        winsim::UsbUnit unit = session_->plug();
        EXPECT_EQ(unit.plug_status(), STATUS_UNSUCCESSFUL);
        unit.unplug();
        kernel().clear_failures();
    }
    EXPECT_EQ(kernel().irps_outstanding(), 0u);
}

}  // namespace
}  // namespace tvkd_test
