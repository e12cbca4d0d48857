// CallGuarded(destination, source, length, probe, registers) for x86-64:
// GuardedCopy called with known values in registers it must keep (rbx, rsi,
// rdi, rbp 0x11111111 to 0x44444444; r12 to r15 0); afterwards
// registers[0..2] hold ebx, esi and edi as it left them, registers[3] ebp with
// r12 to r15 or-ed in, and registers[4] the change of rsp across the call with
// the upper halves of all seven or-ed in (0 when all are intact). Returns
// GuardedCopy's status. One caller at a time (its frame is kept in .data).
        .text
        .globl  CallGuarded
CallGuarded:
        pushq   %rbx
        pushq   %rsi
        pushq   %rdi
        pushq   %rbp
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $40, %rsp
        movq    144(%rsp), %rax         // registers
        movq    %rax, SavedRegisters(%rip)
        movq    %rsp, SavedRsp(%rip)
        movl    $0x11111111, %ebx
        movl    $0x22222222, %esi
        movl    $0x33333333, %edi
        movl    $0x44444444, %ebp
        xorl    %r12d, %r12d
        xorl    %r13d, %r13d
        xorl    %r14d, %r14d
        xorl    %r15d, %r15d
        call    GuardedCopy
        movq    %rsp, %rcx
        subq    SavedRsp(%rip), %rcx
        movq    %rbp, %r8
        orq     %r12, %r8
        orq     %r13, %r8
        orq     %r14, %r8
        orq     %r15, %r8
        movq    %rbx, %r9
        orq     %rsi, %r9
        orq     %rdi, %r9
        orq     %r8, %r9
        shrq    $32, %r9
        orq     %r9, %rcx
        movq    SavedRegisters(%rip), %rdx
        movl    %ebx, 0(%rdx)
        movl    %esi, 4(%rdx)
        movl    %edi, 8(%rdx)
        movl    %r8d, 12(%rdx)
        movl    %ecx, 16(%rdx)
        movq    SavedRsp(%rip), %rsp
        addq    $40, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbp
        popq    %rdi
        popq    %rsi
        popq    %rbx
        ret

        .data
SavedRegisters:
        .quad   0
SavedRsp:
        .quad   0
