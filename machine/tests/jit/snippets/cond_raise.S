! bt/s and bf/s inside one unit, taken and not taken by turns, whose slots
! raise: a load from an odd address (either way) and a branch in the slot
! (slot illegal when taken, a branch of its own when not). The handler at
! VBR + 0x100 (the harness sets VBR to the snippet's start) counts in r10
! and resumes at r9. The harness sets r3 to the loop's count and r8 to a
! word of RAM.
1:  mova    2f, r0
    mov     r0, r9
    mov     r3, r0
    and     #3, r0
    mov     r0, r1
    shlr    r1
    add     r8, r1
    tst     #1, r0
    bt/s    2f
    mov.l   @r1, r5
    add     r5, r6
    .align  2
2:  mova    3f, r0
    mov     r0, r9
    mov     r3, r0
    tst     #1, r0
    bf/s    3f
    bra     3f
    add     #1, r6
    .align  2
3:  dt      r3
    bf      1b
4:  bra     4b
    nop

    .org    0x100
    add     #1, r10
    ldc     r9, spc
    rte
    nop
