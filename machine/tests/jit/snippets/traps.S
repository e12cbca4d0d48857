! A loop that traps on every pass; the handler (placed by the harness at
! VBR + 0x100) returns at once.
1:  add     #1, r2
    trapa   #5
    dt      r3
    bf      1b
2:  bra     2b
    nop
