! Calls a routine until it is compiled, rewrites it through its P2 and then
! its P0 alias, once more with the same bytes, then runs a loop that rewrites
! its next instruction on each pass. The harness sets r9 to the routine (P1),
! r10 and r11 to its P2 and P0 aliases, r12 to the rewritten instruction and
! r14 to the last loop's count.
    mov     #40, r1
1:  jsr     @r9
    nop
    dt      r1
    bf      1b
    mov.w   .Ladd2, r6
    mov.w   r6, @r10
    mov     #40, r1
2:  jsr     @r9
    nop
    dt      r1
    bf      2b
    mov.w   .Ladd3, r6
    mov.w   r6, @r11
    mov     #40, r1
3:  jsr     @r9
    nop
    dt      r1
    bf      3b
    mov.w   r6, @r11
    mov     #40, r1
4:  jsr     @r9
    nop
    dt      r1
    bf      4b
    mov.w   .Laddr8, r7
    mov     #3, r13
5:  mov.w   r7, @r12
    add     #1, r8
    xor     r13, r7
    dt      r14
    bf      5b
6:  bra     6b
    nop
    .align  1
.Ladd2:  .word 0x7402
.Ladd3:  .word 0x7403
.Laddr8: .word 0x7801
    .org    0x200
    add     #1, r4
    rts
    nop
