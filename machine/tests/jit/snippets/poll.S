! Polls a device register (r5) in a counted loop.
1:  mov.l   @r5, r0
    add     r0, r6
    dt      r3
    bf      1b
2:  bra     2b
    nop
