! Two calls of one subroutine; the first call is reached on two paths.
start:
    bt      call
    bra     call
    nop
call:
    bsr     sub
    nop
    bsr     sub
    nop
    rts
    nop
sub:
    rts
    nop
