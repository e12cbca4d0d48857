! Branches and their delay slots, written by hand: what a slot instruction
! sees and changes, PR after BSR/BSRF/JSR, BRAF/BSRF offsets, BT/S and BF/S
! taken and not taken, RTS with the result set in its slot, and T-bit
! producers feeding conditional branches. Each check ORs a bit into r8
! when it fails; the program prints r8 and a checksum in r9, and exits
! with r8.

	.text
	.global	main
	.type	main, @function
main:
	sts.l	pr, @-r15
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov.l	r10, @-r15
	mov	#0, r8
	mov	#0, r9

	! 1: the slot runs before the branch target: r1 is 5 at the target.
	mov	#1, r1
	bra	1f
	mov	#5, r1
	mov	#9, r1			! skipped
1:	cmp/eq	#5, r0			! (r0 unused here, keeps T busy)
	mov	r1, r0
	cmp/eq	#5, r0
	bt	2f
	mov	#1, r0
	or	r0, r8
2:	add	r1, r9

	! 2: BSR puts the address after the slot into PR; the callee returns it.
	bsr	get_pr
	mov	#7, r2			! slot: runs before the call
.Lafter_bsr:
	mov.l	.Lafter_bsr_addr, r0
	cmp/eq	r0, r1
	bt	3f
	mov	#2, r0
	or	r0, r8
3:	add	r2, r9

	! 3: BT/S taken: slot runs, then the target.
	sett
	mov	#0, r3
	bt/s	4f
	add	#1, r3			! slot
	add	#10, r3			! skipped
4:	mov	r3, r0
	cmp/eq	#1, r0
	bt	5f
	mov	#4, r0
	or	r0, r8
5:	add	r3, r9

	! 4: BF/S not taken (T = 1): the next instruction runs once, as a
	! normal instruction, and execution falls through.
	sett
	mov	#0, r3
	bf/s	6f
	add	#1, r3			! runs once, not as a slot
	add	#10, r3			! falls through to here
6:	mov	r3, r0
	cmp/eq	#11, r0
	bt	7f
	mov	#8, r0
	or	r0, r8
7:	add	r3, r9

	! 5: BRAF: target = address of the BRAF + 4 + Rm.
	mov	#(8f - 71f), r4
	braf	r4
	mov	#3, r5			! slot
71:	mov	#16, r0			! skipped
	or	r0, r8
	nop
8:	add	r5, r9

	! 6: BSRF: PR = BSRF's address + 4, target = that + Rm.
	mov.l	.Lbsrf_offset, r4
	bsrf	r4
	mov	#9, r2			! slot
.Lafter_bsrf:
	mov.l	.Lafter_bsrf_addr, r0
	cmp/eq	r0, r1
	bt	74f
	mov	#32, r0
	or	r0, r8
74:	add	r2, r9

	! 7: JSR to a function whose RTS sets the result in its slot.
	mov.l	.Lreturn_in_slot, r0
	jsr	@r0
	mov	#21, r4			! slot: the argument
	cmp/eq	#42, r0
	bt	9f
	mov	#64, r0
	or	r0, r8
9:	add	r0, r9

	! 8: JMP through a register loaded from a table.
	mova	.Ljump_table, r0
	mov.l	@(4, r0), r1
	jmp	@r1
	mov	#77, r6			! slot
.Lj0:	mov	#127, r0
	add	#1, r0			! 128
	or	r0, r8
	bra	10f
	nop
.Lj1:	mov	r6, r0
	cmp/eq	#77, r0
	bt	10f
	mov	#127, r0
	add	#1, r0
	or	r0, r8
10:	add	r6, r9

	! 9: DT loop with BF: sums 1..20.
	mov	#20, r1
	mov	#0, r2
11:	add	r1, r2
	dt	r1
	bf	11b
	mov.l	.L210, r3		! beyond the 8-bit immediate of cmp/eq
	cmp/eq	r3, r2
	bt	12f
	mov.l	.L256, r0
	or	r0, r8
12:	add	r2, r9

	! 10: T producers: cmp/str, cmp/pz, cmp/pl, tst #imm, movt chains.
	mov.l	.Lstr_a, r1
	mov.l	.Lstr_b, r2
	cmp/str	r1, r2			! a byte matches: T = 1
	movt	r3
	mov	#-1, r1
	cmp/pz	r1			! T = 0
	movt	r4
	mov	#1, r1
	cmp/pl	r1			! T = 1
	movt	r5
	mov	#6, r0
	tst	#1, r0			! T = 1
	movt	r6
	shll	r3
	or	r4, r3
	shll	r3
	or	r5, r3
	shll	r3
	or	r6, r3
	mov	r3, r0
	cmp/eq	#0xb, r0		! 1011
	bt	13f
	mov.l	.L512, r0
	or	r0, r8
13:	add	r3, r9

	! 11: a backward BT/S loop whose slot decrements the counter.
	mov	#5, r1
	mov	#0, r2
14:	add	#2, r2
	cmp/pl	r1
	bt/s	14b
	add	#-1, r1			! slot
	mov	r2, r0
	cmp/eq	#12, r0			! iterations for r1 = 5..0: 6
	bt	15f
	mov.l	.L1024, r0
	or	r0, r8
15:	add	r2, r9

	! MOVA and MOV.L/MOV.W @(disp,PC) in a delay slot run with PC = the
	! slot's own address; QEMU 7.2 refuses them there as slot-illegal, so
	! that case is left to the interpreter's own tests.

	! Report.
	mova	.Lname_failed, r0
	mov	r0, r4
	mov.l	.Lreport, r0
	jsr	@r0
	mov	r8, r5
	mova	.Lname_sum, r0
	mov	r0, r4
	mov.l	.Lreport, r0
	jsr	@r0
	mov	r9, r5
	mov	r8, r0
	mov.l	@r15+, r10
	mov.l	@r15+, r9
	mov.l	@r15+, r8
	lds.l	@r15+, pr
	rts
	nop

	.align	2
.Ljump_table:
	.long	.Lj0, .Lj1
.Lreturn_in_slot:
	.long	return_in_slot
.Lreport:
	.long	report
.Lafter_bsr_addr:
	.long	.Lafter_bsr
.Lafter_bsrf_addr:
	.long	.Lafter_bsrf
.Lbsrf_offset:
	.long	get_pr - .Lafter_bsrf
.L210:	.long	210
.L256:	.long	256
.L512:	.long	512
.L1024:	.long	1024
.Lstr_a:	.long	0x12345678
.Lstr_b:	.long	0xab34cdef
.Lname_failed:
	.string	"failed"
	.align	2
.Lname_sum:
	.string	"sum"
	.align	2
	.size	main, . - main

! Returns PR in r1 (the caller's return address).
	.type	get_pr, @function
get_pr:
	sts	pr, r1
	rts
	nop
	.size	get_pr, . - get_pr

! Returns 2 * r4, computed in the RTS delay slot.
	.type	return_in_slot, @function
return_in_slot:
	mov	r4, r0
	rts
	add	r4, r0
	.size	return_in_slot, . - return_in_slot

	.section .note.GNU-stack,"",%progbits
