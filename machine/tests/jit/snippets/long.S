! Seventy additions: more than one unit holds.
    .rept   70
    add     r1, r2
    .endr
    rts
    nop
