! A counted loop: the BRA goes back to the unit's first instruction.
1:  add     r1, r2
    dt      r3
    bra     1b
    nop
