! Board start-up for the corpus programs, booted from flash at 0xA0000000.
! It copies the program (linked at BOARD_PROGRAM in SDRAM) out of the flash,
! clears .bss, sets VBR, FPSCR and the SCI transmitter, lays out argc and argv
! from the argument block on the user stack as a Linux SH process starts, and
! enters the program's _start in user mode through RTE. The program's TRAPA
! system calls come back to the vectors here: write sends bytes to the SCI,
! exit and exit_group store the status word and stop the processor.
#include "layout.h"

#define SR_BOOT 0x500000F0	/* MD, BL, register bank 0, interrupts masked */
#define SR_USER 0x000000F0	/* user mode, interrupts masked */
#define FPSCR_START 0x00080000	/* PR: double precision, as Linux starts */
#define EXPEVT 0xFF000024
#define INTEVT 0xFF000028
#define TRAPA_CODE 0x160
#define SCSMR1 0xFFE00000
#define SCSCR1 0xFFE00008
#define SCTDR1 0xFFE0000C
#define SCSSR1 0xFFE00010
#define SCSCR_TE 0x20
#define SCSSR_TDRE 0x80

	.section .boot.start, "ax"
	.global	_board_start
_board_start:
	mov.l	.Lsr_boot, r0
	ldc	r0, sr
	mov.l	.Lstatus, r1
	mov	#-1, r0			! BOARD_RUNNING
	mov.l	r0, @r1
	! The code and the initialised data, out of the flash.
	mov.l	.Ltext_load, r1
	mov.l	.Ltext_start, r2
	mov.l	.Ltext_end, r3
	bsr	.Lcopy
	nop
	mov.l	.Ldata_load, r1
	mov.l	.Ldata_start, r2
	mov.l	.Ldata_end, r3
	bsr	.Lcopy
	nop
	mov.l	.Lbss_start, r2
	mov.l	.Lbss_end, r3
	mov	#0, r0
1:	cmp/hs	r3, r2
	bt	2f
	mov.l	r0, @r2
	bra	1b
	add	#4, r2
2:	mov.l	.Lvectors, r0
	ldc	r0, vbr
	mov.l	.Lfpscr, r0
	lds	r0, fpscr
	! SCI: 8 data bits, no parity, one stop bit, transmitter on.
	mov.l	.Lscsmr1, r1
	mov	#0, r0
	mov.b	r0, @r1
	mov.l	.Lscscr1, r1
	mov	#SCSCR_TE, r0
	mov.b	r0, @r1

	! argc and argv. The last byte of the block's page is kept 0, so every
	! string ends inside the page; pointers past it name that empty string.
	mov.l	.Largs, r8
	mov.l	.Largs_last, r10
	mov	#0, r0
	mov.b	r0, @r10
	mov.l	@r8+, r9		! argc
	mov	#BOARD_ARGS_MAX, r0
	cmp/hi	r0, r9
	bf	3f
	mov	r0, r9
3:	! argc, argv[0..argc-1], the NULL after them and an empty environment,
	! eight-byte aligned below the stack top.
	mov	r9, r0
	add	#3, r0
	shll2	r0
	add	#7, r0
	mov	#-8, r1
	and	r1, r0
	mov.l	.Lstack_top, r15
	sub	r0, r15
	mov.l	r9, @r15
	mov	r15, r2
	add	#4, r2
	mov	r9, r3
4:	tst	r3, r3
	bt	7f
	cmp/hs	r10, r8
	bf	5f
	mov	r10, r8
5:	mov.l	r8, @r2
	add	#4, r2
6:	mov.b	@r8+, r0
	tst	r0, r0
	bf	6b
	bra	4b
	add	#-1, r3
7:	mov	#0, r0
	mov.l	r0, @r2
	mov.l	r0, @(4,r2)

	mov.l	.Lsr_user, r0
	ldc	r0, ssr
	mov.l	.Lentry, r0
	ldc	r0, spc
	rte
	nop

! Copies words from @r1 to @r2 until r2 reaches r3.
.Lcopy:
	cmp/hs	r3, r2
	bt	1f
	mov.l	@r1+, r0
	mov.l	r0, @r2
	bra	.Lcopy
	add	#4, r2
1:	rts
	nop

	.balign	4
.Lsr_boot:	.long	SR_BOOT
.Lsr_user:	.long	SR_USER
.Lstatus:	.long	BOARD_STATUS
.Ltext_load:	.long	_text_load
.Ltext_start:	.long	_text_start
.Ltext_end:	.long	_text_end
.Ldata_load:	.long	_data_load
.Ldata_start:	.long	_data_start
.Ldata_end:	.long	_data_end
.Lbss_start:	.long	_bss_start
.Lbss_end:	.long	_bss_end
.Lvectors:	.long	_board_vectors
.Lfpscr:	.long	FPSCR_START
.Lscsmr1:	.long	SCSMR1
.Lscscr1:	.long	SCSCR1
.Largs:		.long	BOARD_ARGS
.Largs_last:	.long	BOARD_ARGS + 0xFFF
.Lstack_top:	.long	BOARD_STACK_TOP
.Lentry:	.long	_start

! Exceptions enter at VBR + 0x100 (TLB misses at + 0x400, interrupts at
! + 0x600) with SR.BL set and register bank 1 selected: R0-R7 here are not the
! program's, whose R0-R7 are reached as Rn_BANK.
	.section .boot.vectors, "ax"
	.balign	256
	.global	_board_vectors
_board_vectors:
	.org	0x100
	mov.l	.Lexpevt, r0
	mov.l	@r0, r0
	mov.l	.Ltrapa_code, r1
	cmp/eq	r1, r0
	bf	.Lfault
	! A system call: the number in the program's R3, arguments in R4-R6,
	! the result into its R0.
	stc	r3_bank, r1
	mov	#4, r2
	cmp/eq	r2, r1
	bt	.Lwrite
	mov	#1, r2
	cmp/eq	r2, r1
	bt	.Lexit
	mov.l	.Lexit_group, r2
	cmp/eq	r2, r1
	bt	.Lexit
	bra	.Lreturn
	mov	#-38, r0		! ENOSYS

! write(fd, buf, len): fds 1 and 2 go to the SCI, a byte whenever the
! transmit data register is empty; the result is len.
.Lwrite:
	stc	r4_bank, r0
	add	#-1, r0
	mov	#1, r1
	cmp/hi	r1, r0
	bf	1f
	bra	.Lreturn
	mov	#-9, r0			! EBADF
1:	stc	r5_bank, r2
	stc	r6_bank, r3
	mov	r3, r7
	mov.l	.Lscssr1, r4
	mov.l	.Lsctdr1, r5
2:	tst	r3, r3
	bt	4f
3:	mov.b	@r4, r0
	tst	#SCSSR_TDRE, r0
	bt	3b
	mov.b	@r2+, r1
	mov.b	r1, @r5
	mov.b	@r4, r0
	and	#0x7F, r0		! clear TDRE: the byte is on its way
	mov.b	r0, @r4
	bra	2b
	add	#-1, r3
4:	mov	r7, r0
.Lreturn:
	ldc	r0, r0_bank
	rte
	nop

.Lexit:
	stc	r4_bank, r0
	extu.b	r0, r0
	mov.l	.Lstatus_word, r1
	mov.l	r0, @r1
	! SR.BL is still set from the exception entry: nothing wakes the
	! processor again.
.Lhalt:
	sleep
	bra	.Lhalt
	nop

! Any other exception or interrupt: its code and SPC into the status words.
.Lfault:
	mov.l	.Lfault_bit, r1
	or	r1, r0
	mov.l	.Lstatus_word, r1
	mov.l	r0, @r1
	stc	spc, r0
	bra	.Lhalt
	mov.l	r0, @(4,r1)

	.balign	4
.Lexpevt:	.long	EXPEVT
.Ltrapa_code:	.long	TRAPA_CODE
.Lexit_group:	.long	252
.Lscssr1:	.long	SCSSR1
.Lsctdr1:	.long	SCTDR1
.Lstatus_word:	.long	BOARD_STATUS
.Lfault_bit:	.long	BOARD_FAULT

	.org	0x400
	mov.l	.Lexpevt2, r0
	bra	.Lfault
	mov.l	@r0, r0
	.balign	4
.Lexpevt2:	.long	EXPEVT

	.org	0x600
	mov.l	.Lintevt, r0
	bra	.Lfault
	mov.l	@r0, r0
	.balign	4
.Lintevt:	.long	INTEVT
	.section .note.GNU-stack, "", %progbits
