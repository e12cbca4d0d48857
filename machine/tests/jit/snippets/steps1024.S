! 17 conditional branches: 16 to 63-step units, the last to a one-step unit.
start:
    bt      t0
    bt      t1
    bt      t2
    bt      t3
    bt      t4
    bt      t5
    bt      t6
    bt      t7
    bt      t8
    bt      t9
    bt      t10
    bt      t11
    bt      t12
    bt      t13
    bt      t14
    bt      t15
    bt      t16
    rts
    nop
    .balign 4
t0:
    bra     run0
    nop
t1:
    bra     run1
    nop
t2:
    bra     run2
    nop
t3:
    bra     run3
    nop
t4:
    bra     run4
    nop
t5:
    bra     run5
    nop
t6:
    bra     run6
    nop
t7:
    bra     run7
    nop
t8:
    bra     run8
    nop
t9:
    bra     run9
    nop
t10:
    bra     run10
    nop
t11:
    bra     run11
    nop
t12:
    bra     run12
    nop
t13:
    bra     run13
    nop
t14:
    bra     run14
    nop
t15:
    bra     run15
    nop
t16:
    rts
    nop
    .balign 256
run0:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run1:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run2:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run3:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run4:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run5:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run6:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run7:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run8:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run9:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run10:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run11:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run12:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run13:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run14:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
run15:
    .rept   61
    add     r1, r2
    .endr
    rts
    nop
