! A call whose delay slot loads FPSCR: the mode after it is unknown.
    bsr     sub
    lds     r1, fpscr
    rts
    nop
sub:
    rts
    nop
