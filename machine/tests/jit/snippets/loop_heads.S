! Two loops in one unit that share steps, as a bitwise CRC's: the bt inside
! the unit goes back to its start, the closing bf/s to a step inside it. The
! negc runs in the interpreter and writes r6, which the next pass reads
! before it writes it again. The harness sets r0 to the top bit, r1 to the count, r5 to the
! value, r7 to a word and r11 to the polynomial.
1:  add     r5, r5
    dt      r1
    extu.w  r5, r5
    bt/s    3f
    add     #-1, r12
2:  tst     r0, r5
    bt      1b
    add     r5, r5
    add     r6, r8
    xor     r11, r5
    negc    r7, r6
    dt      r1
    extu.w  r5, r5
    bf/s    2b
    add     #-1, r12
3:  bra     3b
    nop
