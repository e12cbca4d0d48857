! Bare-metal start-up for guest programs booted from flash at 0xA0000000:
! sets the stack and FPSCR, copies .data from flash, clears .bss, calls main.
! Also holds the exception and interrupt vectors (VBR = _vectors).
	.section .text.start, "ax"
	.global	_start
_start:
	! Register bank 0 for the program; the handlers run in bank 1. BL and
	! the interrupt mask stay set until the program opens them.
	mov.l	.Lsr, r0
	ldc	r0, sr
	mov.l	.Lstack, r15
	mov.l	.Lfpscr, r0
	lds	r0, fpscr
	! .data: copy from its load address in flash to RAM
	mov.l	.Ldata_load, r1
	mov.l	.Ldata_start, r2
	mov.l	.Ldata_end, r3
1:	cmp/hs	r3, r2
	bt	2f
	mov.l	@r1+, r0
	mov.l	r0, @r2
	bra	1b
	add	#4, r2
2:	mov.l	.Lbss_start, r2
	mov.l	.Lbss_end, r3
	mov	#0, r0
3:	cmp/hs	r3, r2
	bt	4f
	mov.l	r0, @r2
	bra	3b
	add	#4, r2
4:	mov.l	.Lmain, r0
	jsr	@r0
	nop
5:	sleep
	bra	5b
	nop

	.balign	4
.Lsr:		.long	0x500000F0
.Lstack:	.long	_stack_top
.Lfpscr:	.long	0x00080000
.Ldata_load:	.long	_data_load
.Ldata_start:	.long	_data_start
.Ldata_end:	.long	_data_end
.Lbss_start:	.long	_bss_start
.Lbss_end:	.long	_bss_end
.Lmain:		.long	main

! Vector base: general exceptions at +0x100, interrupts at +0x600. Both run
! with SR.BL set in register bank 1, so R0-R7 are free; everything else a C
! function may clobber is saved here.
	.section .text.vectors, "ax"
	.balign	4096
	.global	_vectors
_vectors:
	.org	0x100
	mov.l	.Lexpevt, r4
	mov.l	@r4, r4
	mov.l	.Lexception, r0
	bra	.Lcall
	nop
	.balign	4
.Lexpevt:	.long	0xFF000024
.Lexception:	.long	guest_exception
	.org	0x600
	mov.l	.Lintevt, r4
	mov.l	@r4, r4
	mov.l	.Linterrupt, r0
.Lcall:
	sts.l	pr, @-r15
	sts.l	mach, @-r15
	sts.l	macl, @-r15
	stc.l	gbr, @-r15
	jsr	@r0
	nop
	ldc.l	@r15+, gbr
	lds.l	@r15+, macl
	lds.l	@r15+, mach
	lds.l	@r15+, pr
	rte
	nop
	.balign	4
.Lintevt:	.long	0xFF000028
.Linterrupt:	.long	guest_interrupt
	.section .note.GNU-stack, "", %progbits
