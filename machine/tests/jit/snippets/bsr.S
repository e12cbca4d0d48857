! A call with a plain slot: discovery follows it into the subroutine.
    bsr     sub
    nop
    add     r1, r2
    rts
    nop
sub:
    rts
    nop
