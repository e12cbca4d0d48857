! A loop of bt/s and bf/s inside one unit, taken and not taken by turns,
! with a store, a load and an interpreted negc in their slots. The harness
! sets r3 to the loop's count and r4 to a word of RAM.
1:  mov     r3, r0
    and     #3, r0
    cmp/eq  #1, r0
    bt/s    2f
    mov.l   r1, @r4
    add     #2, r1
2:  cmp/eq  #2, r0
    bf/s    3f
    mov.l   @r4, r5
    add     r5, r1
3:  cmp/eq  #3, r0
    bt/s    4f
    negc    r1, r6
    add     r6, r1
4:  dt      r3
    bf      1b
5:  bra     5b
    nop
