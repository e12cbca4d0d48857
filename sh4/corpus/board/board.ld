/* The board build of a corpus program: the start-up code and the vectors run
   from flash (booted at 0xA0000000); the program is linked in SDRAM at
   0x0C010000 (BOARD_PROGRAM in layout.h) and stored in the flash behind the
   start-up code, which copies it out. .data and .bss start on pages of their
   own, so that stores to them never share a page with code. */
ENTRY(_board_start)
MEMORY {
    flash (rx) : ORIGIN = 0xA0000000, LENGTH = 4M
    sdram (rwx) : ORIGIN = 0x0C010000, LENGTH = 0x03FF0000
}
SECTIONS {
    .boot : {
        KEEP(*(.boot.start))
        KEEP(*(.boot.vectors))
    } > flash
    .text : {
        _text_start = .;
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        _text_end = .;
    } > sdram AT > flash
    _text_load = LOADADDR(.text);
    .data ALIGN(4096) : {
        _data_start = .;
        *(.data .data.*)
        *(.got.plt) *(.got)
        . = ALIGN(4);
        _data_end = .;
    } > sdram AT > flash
    _data_load = LOADADDR(.data);
    .bss ALIGN(4096) (NOLOAD) : {
        _bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > sdram
    /* The Linux toolchain's dynamic-linking and FDPIC leftovers stay empty in
       a static, position-dependent link. */
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.rela*) *(.got.funcdesc) *(.rofixup) }
}
