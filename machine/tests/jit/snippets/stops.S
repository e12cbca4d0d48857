! A BRA over one instruction to a target that continues the unit.
start:
    add     r1, r2
    bra     target
    nop
    add     r4, r5
target:
    add     r1, r3
    rts
    nop
