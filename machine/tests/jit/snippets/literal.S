! A loop that loads a word of its own page and, on every other pass,
! stores a new value there: each pass must load what was last stored. The
! harness sets r5 to the count.
    mova    2f, r0
    mov     r0, r4
1:  mov.l   2f, r1
    mov.w   3f, r6
    add     r1, r2
    add     r6, r7
    dt      r5
    bt      4f
    mov     r5, r0
    tst     #1, r0
    bt      1b
    add     #1, r3
    mov.l   r3, @r4
    bra     1b
    nop
4:  bra     4b
    nop
3:  .word   -3
    .align  2
2:  .long   0x12345678
