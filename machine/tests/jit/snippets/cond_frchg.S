! A bt/s inside a unit with FRCHG in its slot: taken, the bank switches on
! the way to 2; not taken, the slot and the FRCHG after it switch it twice.
! Label 2 is reached in either bank by turns and reads FR0 of the bank in
! use. The harness sets r3 to the loop's count and FR0 of each bank.
1:  mov     r3, r0
    tst     #1, r0
    bt/s    2f
    frchg
    frchg
2:  flds    fr0, fpul
    sts     fpul, r1
    add     r1, r6
    dt      r3
    bf      1b
3:  bra     3b
    nop
