/*
 * Keeps an object's own reference count and base interface query behind the embedded Inner, so
 * that an outer object can aggregate it.
 */
#include "windows/kernel/unknown.h"

// The count starts at 0, so the creator takes the first reference; without an outer, Inner
// controls.
CUnknown::CUnknown(PUNKNOWN outer) : Inner(this), References(0), OuterUnknown(outer ? outer : &Inner) {}

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUIDAligned(iid, kTvkdIidUnknown)) {
        // Inner's calls reach this object's own count, not the outer's.
        PUNKNOWN unknown = &Inner;
        unknown->AddRef();
        *object = unknown;
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&References)); }

ULONG CUnknown::NonDelegatingRelease() {
    LONG left = InterlockedDecrement(&References);
    if (left == 0) {
        delete this;
    }
    // The local copy outlives the deleted object.
    return static_cast<ULONG>(left);
}

NTSTATUS CUnknown::NonDelegating::QueryInterface(REFIID iid, PVOID* object) {
    return Owner->NonDelegatingQueryInterface(iid, object);
}

ULONG CUnknown::NonDelegating::AddRef() { return Owner->NonDelegatingAddRef(); }

ULONG CUnknown::NonDelegating::Release() { return Owner->NonDelegatingRelease(); }
