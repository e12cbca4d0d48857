! Two additions and a return: a unit of three steps wherever it is placed.
    add     r1, r2
    add     r1, r3
    rts
    nop
