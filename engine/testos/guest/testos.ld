/* The test OS: code, constants and the .data load image in flash below the
   version block (booted at 0xA0000000); data, heap-free state and the stack
   in SDRAM (P1) above the status block. */
ENTRY(_start)
MEMORY {
    flash (rx) : ORIGIN = 0xA0000000, LENGTH = 0x30000
    ram (rwx)  : ORIGIN = 0x8C010000, LENGTH = 0xFF0000
}
SECTIONS {
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        KEEP(*(.text.vectors))
        *(.rodata .rodata.*)
        . = ALIGN(4); /* the start-up code copies .data word by word */
    } > flash
    .data : {
        . = ALIGN(4);
        _data_start = .;
        *(.data .data.*)
        KEEP(*(.ramcode))
        . = ALIGN(4);
        _data_end = .;
    } > ram AT > flash
    _data_load = LOADADDR(.data);
    .bss (NOLOAD) : {
        . = ALIGN(4);
        _bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > ram
    _stack_top = 0x8D000000;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
