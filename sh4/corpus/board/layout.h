/* Where the board build of a corpus program keeps things in SDRAM (P0
   addresses; the physical SDRAM starts at 0x0C000000). Shared by the start-up
   code and the harnesses that boot it. Each item has a 4 KiB page of its own,
   away from the program's code. */
#ifndef KWO_CORPUS_BOARD_LAYOUT_H
#define KWO_CORPUS_BOARD_LAYOUT_H

/* The argument block a harness may write before the first instruction: a
   word argc, then argc NUL-terminated strings one after the other. Zeros
   (the state SDRAM powers on in) mean no arguments; at most 64 are taken and
   the strings end at the end of the page. */
#define BOARD_ARGS 0x0C00E000
#define BOARD_ARGS_MAX 64

/* The status word: BOARD_RUNNING from start-up on, then the exit status (its
   low eight bits, as a parent process sees it), or BOARD_FAULT | EXPEVT (or
   INTEVT) for any other exception, with SPC in the word after. */
#define BOARD_STATUS 0x0C00F000
#define BOARD_RUNNING 0xFFFFFFFF
#define BOARD_FAULT 0x80000000

/* The program's code, copied out of the flash; .data and .bss follow on pages
   of their own (board.ld). */
#define BOARD_PROGRAM 0x0C010000

/* The top of the user stack: the end of the 64 MiB SDRAM. */
#define BOARD_STACK_TOP 0x10000000

#endif
