! A BRA with its slot; placed at a page's last halfword the slot would lie on
! the next page.
    bra     1f
    nop
1:  rts
    nop
