! Bank and size switches between floating-point additions.
    add     r1, r2
    frchg
    fschg
    fadd    fr1, fr2
    rts
    nop
