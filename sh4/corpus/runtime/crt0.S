! Process entry for the freestanding guest programs. The loader leaves argc at
! @r15 and the argv pointers above it, as a Linux SH process starts.
	.text
	.global	_start
	.type	_start, @function
_start:
	mov.l	@r15, r4		! argc
	mov	r15, r5
	add	#4, r5			! argv
	mov.l	.Lmain, r0
	jsr	@r0
	nop
	mov	r0, r4			! main's result is the exit status
	mov.l	.Lexit_group, r3
	trapa	#0x11
.Lhang:
	bra	.Lhang
	nop
	.align	2
.Lmain:
	.long	main
.Lexit_group:
	.long	252
	.size	_start, . - _start
	.section .note.GNU-stack,"",%progbits
