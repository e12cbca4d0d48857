// The port class's reference-counted IUnknown base: every port-class object of
// the driver derives from it. It keeps the reference count and the outer
// IUnknown to which the object's interfaces forward; standing alone, the outer
// IUnknown is the object's own non-delegating one.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/pool.h"

class CUnknown : public PoolObject {
  public:
    explicit CUnknown(PUNKNOWN outer);
    virtual ~CUnknown() = default;
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    // What the object's interfaces forward their three IUnknown slots to.
    PUNKNOWN GetOuterUnknown() const { return OuterUnknown; }
    // The object's own IUnknown, which never forwards.
    PUNKNOWN GetNonDelegatingUnknown() { return &Inner; }

    // Answers IUnknown (the non-delegating one); a derived class answers its own
    // interfaces and passes every other identifier here. An unknown identifier
    // gives STATUS_INVALID_PARAMETER and a null result.
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object);
    ULONG NonDelegatingAddRef();
    // Deletes the object when the count reaches 0.
    ULONG NonDelegatingRelease();

  private:
    class NonDelegating final : public IUnknown {
      public:
        explicit NonDelegating(CUnknown* owner) : Owner(owner) {}
        NTSTATUS NTAPI QueryInterface(REFIID iid, PVOID* object) override;
        ULONG NTAPI AddRef() override;
        ULONG NTAPI Release() override;

      private:
        CUnknown* Owner;
    };

    NonDelegating Inner;
    LONG References;
    PUNKNOWN OuterUnknown;
};
