// CallGuarded(destination, source, length, probe, registers): GuardedCopy
// called with known values in the registers it must keep (ebx, esi, edi,
// ebp); afterwards registers[0..3] hold them as it left them and registers[4]
// the change of esp across the call (0 when the stack is intact). Returns
// GuardedCopy's status. One caller at a time (its frame is kept in .data).
        .text
        .globl  _CallGuarded
_CallGuarded:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   20(%ebp)
        pushl   16(%ebp)
        pushl   12(%ebp)
        pushl   8(%ebp)
        movl    %ebp, SavedEbp
        movl    %esp, SavedEsp
        movl    $0x11111111, %ebx
        movl    $0x22222222, %esi
        movl    $0x33333333, %edi
        movl    $0x44444444, %ebp
        call    _GuardedCopy
        movl    %esp, %ecx
        subl    SavedEsp, %ecx
        movl    %ebp, %edx
        movl    SavedEbp, %ebp
        pushl   %eax
        movl    24(%ebp), %eax
        movl    %ebx, 0(%eax)
        movl    %esi, 4(%eax)
        movl    %edi, 8(%eax)
        movl    %edx, 12(%eax)
        movl    %ecx, 16(%eax)
        popl    %eax
        movl    SavedEsp, %esp
        addl    $16, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret

        .data
SavedEbp:
        .long   0
SavedEsp:
        .long   0
