// The MIDI-in port's listeners: their rings, events and ids.
#include "windows/kernel/device_context.h"
#include "windows/kernel/midi_transport.h"
#include "windows/kernel/spin_lock.h"

namespace {

// Packets waiting in the ring, 0 to kMidiInRingPackets - 1. A negative difference means Write has
// wrapped and Read has not: Write at slot 2 and Read at the last slot differ by 3 -
// kMidiInRingPackets, which the correction turns into 3.
LONG ClientUsed(const MidiInClient* client) {
    LONG used = static_cast<LONG>(client->Write - client->Read);
    return used < 0 ? used + kMidiInRingPackets : used;
}

// Takes the oldest packet; equal pointers mean an empty ring, and then the output stays unwritten.
// Takes no lock, so the caller holds the transport's.
BOOLEAN TakePacket(MidiInClient* client, ULONG* packet) {
    if (client->Read == client->Write) {
        return FALSE;
    }
    *packet = *client->Read;
    if (++client->Read == client->RingEnd) {
        client->Read = client->Ring;
    }
    return TRUE;
}

// Unlinks the client under the lock: whether it was the port's, with its
// owner slot cleared and the count lowered.
BOOLEAN UnlinkClient(MidiInPort& port, MidiInClient* client) {
    // Walking the links rather than the clients lets the first one be removed like any other.
    for (MidiInClient** link = &port.First; *link; link = &(*link)->Next) {
        if (*link != client) {
            continue;
        }
        *link = client->Next;
        for (LONG i = 0; i < kMidiPortOpens; ++i) {
            if (port.Clients[i] == client) {
                port.Clients[i] = nullptr;
                port.Owners[i] = nullptr;
            }
        }
        if (port.OpenCount > 0) {
            --port.OpenCount;
        }
        return TRUE;
    }
    return FALSE;
}

// What an unlinked client holds goes: its event reference, its memory and its
// timer resolution.
void FreeClient(MidiInTransport* transport, MidiInClient* client) {
    // The event pointer lives in the client, so its reference is dropped before the memory goes.
    // The client must already be unlinked, or a delivery could still reach it.
    ObDereferenceObject(client->Event);
    ExFreePoolWithTag(client, kTvkdTag);
    ReleaseTimerResolution(&transport->Device->TimerResolution);
}

}  // namespace

// Gives the packet to every running client with room. It takes no lock itself, while the other
// functions here change the same list and rings under the transport's lock.
void DeliverMidiIn(MidiInPort* port, ULONG packet) {
    for (MidiInClient* client = port->First; client; client = client->Next) {
        // One slot always stays free, because a completely full ring would have Write equal to
        // Read and look empty.
        if (!client->Running || kMidiInRingPackets - ClientUsed(client) <= 1) {
            continue;  // lost for this client only
        }
        *client->Write = packet;
        if (++client->Write == client->RingEnd) {
            client->Write = client->Ring;
        }
        // Setting an event that is already signalled adds nothing, so one wake-up can stand for
        // several packets and a listener should read until its ring is empty.
        KeSetEvent(client->Event, IO_NO_INCREMENT, FALSE);
    }
}

MidiInClient* FindMidiInClient(MidiInPort* port, LONG id) {
    if (id == 0) {
        return nullptr;
    }
    for (MidiInClient* client = port->First; client; client = client->Next) {
        if (client->Id == id) {
            return client;
        }
    }
    return nullptr;
}

// Opens a listener in two steps: a place is reserved in OpenCount under the lock, then the client
// is allocated and filled outside it and linked under a second hold. On success the client owns
// the event's reference, which FreeClient drops; on failure the reference is left as it was.
NTSTATUS OpenMidiInClient(MidiInTransport* transport, PKEVENT event, PFILE_OBJECT owner, LONG* id) {
    MidiInPort& port = transport->Port;
    {
        SpinLockGuard lock(transport->Lock());
        if (port.OpenCount >= kMidiPortOpens) {
            return STATUS_INVALID_HANDLE;
        }
        // Counting before the allocation keeps simultaneous opens from passing the limit together.
        ++port.OpenCount;
    }
    AcquireTimerResolution(&transport->Device->TimerResolution);
    auto* client =
        static_cast<MidiInClient*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MidiInClient), kTvkdTag));
    if (!client) {
        {
            SpinLockGuard lock(transport->Lock());
            // Gives back the reserved place; no client was linked, so there is nothing else to
            // undo in the port.
            --port.OpenCount;
        }
        ReleaseTimerResolution(&transport->Device->TimerResolution);
        return STATUS_INVALID_HANDLE;
    }
    client->RingEnd = client->Ring + kMidiInRingPackets;
    client->Write = client->Ring;
    client->Read = client->Ring;
    client->Running = 0;
    client->Event = event;
    client->Next = nullptr;
    {
        SpinLockGuard lock(transport->Lock());
        // Ids count up per port and skip 0; one still in use is never given again.
        do {
            // After 0x7FFFFFFF comes 1. The loop ends because the port holds at most
            // kMidiPortOpens clients.
            port.NextId = port.NextId == 0x7FFFFFFF ? 1 : port.NextId + 1;
        } while (FindMidiInClient(&port, port.NextId));
        client->Id = port.NextId;
        MidiInClient** link = &port.First;
        while (*link) {
            link = &(*link)->Next;
        }
        *link = client;
        // A slot is free here: the place was reserved above, and UnlinkClient clears a slot and
        // lowers the count under one hold of the lock.
        for (LONG i = 0; i < kMidiPortOpens; ++i) {
            if (!port.Clients[i]) {
                port.Clients[i] = client;
                port.Owners[i] = owner;
                break;
            }
        }
    }
    *id = client->Id;
    return STATUS_SUCCESS;
}

NTSTATUS SetMidiInRunning(MidiInTransport* transport, LONG id, LONG running) {
    SpinLockGuard lock(transport->Lock());
    MidiInClient* client = FindMidiInClient(&transport->Port, id);
    if (!client) {
        return STATUS_INVALID_HANDLE;
    }
    // Only delivery looks at this flag. Packets already in the ring survive a stop and can still
    // be read, and a restart does not clear them.
    client->Running = running;
    return STATUS_SUCCESS;
}

NTSTATUS ReadMidiIn(MidiInTransport* transport, LONG id, ULONG* packets, ULONG max, ULONG* count) {
    SpinLockGuard lock(transport->Lock());
    MidiInClient* client = FindMidiInClient(&transport->Port, id);
    if (!client) {
        return STATUS_INVALID_HANDLE;
    }
    ULONG n = 0;
    // The limit is tested first, so no packet leaves the ring without room for it in the caller's
    // array. An empty ring is a success with a count of 0.
    while (n < max && TakePacket(client, &packets[n])) {
        ++n;
    }
    *count = n;
    return STATUS_SUCCESS;
}

// Polls many clients under one hold of the lock, at most one packet per entry. An entry is 20
// bytes: the id at 4, the taken flag at 8, the 16-bit poll word at 12 and the packet at 16. So
// entry 2 starts at byte 40 and its packet lies at byte 56. Entries that get no packet stay
// unchanged.
void ScanMidiIn(MidiInTransport* transport, PUCHAR entries, ULONG count) {
    SpinLockGuard lock(transport->Lock());
    for (ULONG i = 0; i < count; ++i) {
        PUCHAR entry = entries + 20 * i;
        USHORT poll;
        LONG id, taken;
        RtlCopyMemory(&poll, entry + 12, sizeof poll);
        RtlCopyMemory(&id, entry + 4, sizeof id);
        RtlCopyMemory(&taken, entry + 8, sizeof taken);
        MidiInClient* client = poll ? FindMidiInClient(&transport->Port, id) : nullptr;
        ULONG packet;
        // A taken flag that is already set keeps the entry's earlier packet from being
        // overwritten; the new one waits in the ring.
        if (client && taken == 0 && TakePacket(client, &packet)) {
            taken = 1;
            RtlCopyMemory(entry + 8, &taken, sizeof taken);
            RtlCopyMemory(entry + 16, &packet, sizeof packet);
        }
    }
}

NTSTATUS CloseMidiInClient(MidiInTransport* transport, LONG id) {
    MidiInClient* client;
    {
        SpinLockGuard lock(transport->Lock());
        client = FindMidiInClient(&transport->Port, id);
        // Search and unlink share one hold of the lock, so of two closes of the same id only one
        // frees the client and the other gets STATUS_INVALID_HANDLE.
        if (!client || !UnlinkClient(transport->Port, client)) {
            return STATUS_INVALID_HANDLE;
        }
    }
    FreeClient(transport, client);
    return STATUS_SUCCESS;
}

namespace {
// Closes the clients the test names, one at a time: each unlinked under the
// lock, freed after it.
template <typename Match>
void CloseClientsWhere(MidiInTransport* transport, Match match) {
    // The lock is released for each free, so the slots may have changed and every round searches
    // again from the first one. It ends when no slot matches.
    for (;;) {
        MidiInClient* client = nullptr;
        {
            SpinLockGuard lock(transport->Lock());
            MidiInPort& port = transport->Port;
            for (LONG i = 0; i < kMidiPortOpens && !client; ++i) {
                if (port.Clients[i] && match(port.Owners[i])) {
                    client = port.Clients[i];
                }
            }
            if (!client) {
                return;
            }
            UnlinkClient(port, client);
        }
        FreeClient(transport, client);
    }
}
}  // namespace

// Closes what was opened through this file object and leaves other owners' clients alone; having
// none is no error.
void CloseMidiInOwner(MidiInTransport* transport, PFILE_OBJECT owner) {
    CloseClientsWhere(transport, [owner](PFILE_OBJECT opener) { return opener == owner; });
}

void CloseAllMidiInClients(MidiInTransport* transport) {
    CloseClientsWhere(transport, [](PFILE_OBJECT) { return true; });
}
