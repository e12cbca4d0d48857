/*
 * Keeps taps in singly linked lists, walked through the address of each link so that the head
 * needs no special case, and sets taps and attachments to their unattached state.
 */
#include "windows/kernel/ring_tap.h"

#include "windows/kernel/client_stream.h"

void AppendTap(RingTap** head, RingTap* tap) {
    tap->Next = nullptr;
    RingTap** link = head;
    while (*link) {
        link = &(*link)->Next;
    }
    *link = tap;
}

BOOLEAN RemoveTap(RingTap** head, RingTap* tap) {
    for (RingTap** link = head; *link; link = &(*link)->Next) {
        if (*link == tap) {
            *link = tap->Next;
            // Cleared only after the link has taken its value; otherwise the rest of the list
            // would be lost.
            tap->Next = nullptr;
            return TRUE;
        }
    }
    return FALSE;
}

void BufferTap::Bind(ClientStream* owner, LONG channel) {
    Next = nullptr;
    Owner = owner;
    Primary = channel == 0;
    Channel = channel;
    Start = End = Current = nullptr;
}

void ClientAttachment::Clear() {
    Attached = 0;
    for (LONG channel = 0; channel < kTapChannels; ++channel) {
        Output[channel] = nullptr;
        Input[channel] = nullptr;
    }
}
