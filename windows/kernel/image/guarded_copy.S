// GuardedCopy(destination, source, length, probe) for the i686 image: the one
// routine that touches a caller's memory. gcc has no __try, so the routine
// links an exception registration record of its own onto the thread's chain
// at fs:[0] around the probes and the copy. When an access violation, a
// misalignment or an in-page error is raised inside that window, the handler
// restores the routine's stack frame, unlinks the record and returns
// STATUS_ACCESS_VIOLATION (0xC0000005) from GuardedCopy; it lets every other
// exception, and every unwind, continue the search.
//
// cdecl: [ebp+8] destination, [ebp+12] source, [ebp+16] length, [ebp+20] probe
// bits (1: ProbeForRead over the source, 2: ProbeForWrite over the source,
// 4: ProbeForWrite over the destination). ProbeForRead and ProbeForWrite are
// stdcall (address, length, alignment 1). Kernel and user-mode exception
// dispatch walk the same chain, so the routine also links into a user-mode
// test program that provides the two probes itself.

        .text
        .globl  _GuardedCopy
        .def    _GuardedCopy; .scl 2; .type 32; .endef
_GuardedCopy:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        // The registration record, 16 bytes: next, handler, then the frame to
        // resume in (the record's own address as esp, and ebp).
        pushl   %ebp
        pushl   $0
        pushl   $_GuardedCopyHandler
        pushl   %fs:0
        movl    %esp, 8(%esp)
        movl    %esp, %fs:0

        testl   $1, 20(%ebp)
        jz      1f
        pushl   $1
        pushl   16(%ebp)
        pushl   12(%ebp)
        call    _ProbeForRead@12
1:      testl   $2, 20(%ebp)
        jz      2f
        pushl   $1
        pushl   16(%ebp)
        pushl   12(%ebp)
        call    _ProbeForWrite@12
2:      testl   $4, 20(%ebp)
        jz      3f
        pushl   $1
        pushl   16(%ebp)
        pushl   8(%ebp)
        call    _ProbeForWrite@12
3:      movl    8(%ebp), %edi
        movl    12(%ebp), %esi
        movl    16(%ebp), %ecx
        cld
        rep movsb
        xorl    %eax, %eax

        // esp points at the record again here, on both roads.
GuardedCopyLeave:
        movl    (%esp), %ecx
        movl    %ecx, %fs:0
        addl    $16, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret

// EXCEPTION_DISPOSITION handler(ExceptionRecord, EstablisherFrame,
// ContextRecord, DispatcherContext), cdecl.
        .def    _GuardedCopyHandler; .scl 3; .type 32; .endef
_GuardedCopyHandler:
        movl    4(%esp), %eax
        testl   $6, 4(%eax)                 // unwinding or exit unwind: not ours
        jnz     4f
        movl    (%eax), %eax                // ExceptionCode
        cmpl    $0xC0000005, %eax           // STATUS_ACCESS_VIOLATION
        je      5f
        cmpl    $0x80000002, %eax           // STATUS_DATATYPE_MISALIGNMENT
        je      5f
        cmpl    $0xC0000006, %eax           // STATUS_IN_PAGE_ERROR
        je      5f
4:      movl    $1, %eax                    // ExceptionContinueSearch
        ret
5:      movl    8(%esp), %eax               // the record
        movl    8(%eax), %esp
        movl    12(%eax), %ebp
        movl    $0xC0000005, %eax
        jmp     GuardedCopyLeave
