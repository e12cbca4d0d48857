// GuardedCopy(destination, source, length, probe) for the x86-64 image: the
// one routine that touches a caller's memory. gcc has no __try, and x86-64
// has no exception chain on the stack: exceptions are dispatched by the
// unwind tables, so the routine's table entry names a handler of its own
// (GuardedCopyHandler). When an access violation, a misalignment or an
// in-page error is raised inside the routine or the probes it calls, the
// handler unwinds to the routine's own frame with RtlUnwindEx, resuming at
// GuardedCopyFault with STATUS_ACCESS_VIOLATION (0xC0000005) in eax; it lets
// every other exception, and every unwind, continue the search.
//
// Microsoft x64: rcx destination, rdx source, r8d length, r9d probe bits
// (1: ProbeForRead over the source, 2: ProbeForWrite over the source,
// 4: ProbeForWrite over the destination). ProbeForRead and ProbeForWrite take
// (address, length as SIZE_T, alignment 1). User-mode dispatch reads the same
// tables, so the routine also links into a user-mode test program that
// provides the two probes itself (kernel32 exports RtlUnwindEx there).

        .text
        .globl  GuardedCopy
        .def    GuardedCopy; .scl 2; .type 32; .endef
        .seh_proc GuardedCopy
GuardedCopy:
        pushq   %rsi
        .seh_pushreg %rsi
        pushq   %rdi
        .seh_pushreg %rdi
        pushq   %rbx
        .seh_pushreg %rbx
        pushq   %r12
        .seh_pushreg %r12
        pushq   %r13
        .seh_pushreg %r13
        pushq   %r14
        .seh_pushreg %r14
        subq    $40, %rsp               // the callees' 32-byte home area, rsp 16-aligned
        .seh_stackalloc 40
        .seh_endprologue
        .seh_handler GuardedCopyHandler, @except

        movq    %rcx, %r12              // destination
        movq    %rdx, %r13              // source
        movl    %r8d, %ebx              // length, zero-extended
        movl    %r9d, %r14d             // probe bits

        testl   $1, %r14d
        jz      1f
        movq    %r13, %rcx
        movq    %rbx, %rdx
        movl    $1, %r8d
        call    ProbeForRead
1:      testl   $2, %r14d
        jz      2f
        movq    %r13, %rcx
        movq    %rbx, %rdx
        movl    $1, %r8d
        call    ProbeForWrite
2:      testl   $4, %r14d
        jz      3f
        movq    %r12, %rcx
        movq    %rbx, %rdx
        movl    $1, %r8d
        call    ProbeForWrite
3:      movq    %r12, %rdi
        movq    %r13, %rsi
        movq    %rbx, %rcx
        cld
        rep movsb
        xorl    %eax, %eax
GuardedCopyFault:                       // the handler's unwind resumes here, eax set
        nop
        addq    $40, %rsp
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rdi
        popq    %rsi
        ret
        .seh_endproc

// EXCEPTION_DISPOSITION GuardedCopyHandler(ExceptionRecord, EstablisherFrame,
// ContextRecord, DispatcherContext).
        .def    GuardedCopyHandler; .scl 3; .type 32; .endef
        .seh_proc GuardedCopyHandler
GuardedCopyHandler:
        subq    $56, %rsp
        .seh_stackalloc 56
        .seh_endprologue
        testl   $6, 4(%rcx)             // unwinding or exit unwind: not ours
        jnz     4f
        movl    (%rcx), %eax            // ExceptionCode
        cmpl    $0xC0000005, %eax       // STATUS_ACCESS_VIOLATION
        je      5f
        cmpl    $0x80000002, %eax       // STATUS_DATATYPE_MISALIGNMENT
        je      5f
        cmpl    $0xC0000006, %eax       // STATUS_IN_PAGE_ERROR
        je      5f
4:      movl    $1, %eax                // ExceptionContinueSearch
        addq    $56, %rsp
        ret
        // RtlUnwindEx(TargetFrame, TargetIp, ExceptionRecord, ReturnValue,
        // ContextRecord, HistoryTable): does not return.
5:      movq    %r8, 32(%rsp)           // the context record
        movq    64(%r9), %rax           // DispatcherContext->HistoryTable
        movq    %rax, 40(%rsp)
        movq    %rcx, %r8               // the exception record
        movq    %rdx, %rcx              // the routine's frame
        leaq    GuardedCopyFault(%rip), %rdx
        movl    $0xC0000005, %r9d
        call    RtlUnwindEx
        int3
        .seh_endproc
