! 64 conditional branches, each to a target of its own (RTS with slot);
! half of the targets lie before the chain, half after it.
t0:
    rts
    nop
t1:
    rts
    nop
t2:
    rts
    nop
t3:
    rts
    nop
t4:
    rts
    nop
t5:
    rts
    nop
t6:
    rts
    nop
t7:
    rts
    nop
t8:
    rts
    nop
t9:
    rts
    nop
t10:
    rts
    nop
t11:
    rts
    nop
t12:
    rts
    nop
t13:
    rts
    nop
t14:
    rts
    nop
t15:
    rts
    nop
t16:
    rts
    nop
t17:
    rts
    nop
t18:
    rts
    nop
t19:
    rts
    nop
t20:
    rts
    nop
t21:
    rts
    nop
t22:
    rts
    nop
t23:
    rts
    nop
t24:
    rts
    nop
t25:
    rts
    nop
t26:
    rts
    nop
t27:
    rts
    nop
t28:
    rts
    nop
t29:
    rts
    nop
t30:
    rts
    nop
t31:
    rts
    nop
chain:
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
    bt      t17
    bt      t18
    bt      t19
    bt      t20
    bt      t21
    bt      t22
    bt      t23
    bt      t24
    bt      t25
    bt      t26
    bt      t27
    bt      t28
    bt      t29
    bt      t30
    bt      t31
    bt      t32
    bt      t33
    bt      t34
    bt      t35
    bt      t36
    bt      t37
    bt      t38
    bt      t39
    bt      t40
    bt      t41
    bt      t42
    bt      t43
    bt      t44
    bt      t45
    bt      t46
    bt      t47
    bt      t48
    bt      t49
    bt      t50
    bt      t51
    bt      t52
    bt      t53
    bt      t54
    bt      t55
    bt      t56
    bt      t57
    bt      t58
    bt      t59
    bt      t60
    bt      t61
    bt      t62
    bt      t63
t32:
    rts
    nop
t33:
    rts
    nop
t34:
    rts
    nop
t35:
    rts
    nop
t36:
    rts
    nop
t37:
    rts
    nop
t38:
    rts
    nop
t39:
    rts
    nop
t40:
    rts
    nop
t41:
    rts
    nop
t42:
    rts
    nop
t43:
    rts
    nop
t44:
    rts
    nop
t45:
    rts
    nop
t46:
    rts
    nop
t47:
    rts
    nop
t48:
    rts
    nop
t49:
    rts
    nop
t50:
    rts
    nop
t51:
    rts
    nop
t52:
    rts
    nop
t53:
    rts
    nop
t54:
    rts
    nop
t55:
    rts
    nop
t56:
    rts
    nop
t57:
    rts
    nop
t58:
    rts
    nop
t59:
    rts
    nop
t60:
    rts
    nop
t61:
    rts
    nop
t62:
    rts
    nop
t63:
    rts
    nop
