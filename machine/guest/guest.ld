/* Guest image: code and constants in flash (booted at 0xA0000000), data and
   stack in SDRAM (P1). */
ENTRY(_start)
MEMORY {
    flash (rx) : ORIGIN = 0xA0000000, LENGTH = 4M
    ram (rwx)  : ORIGIN = 0x8C010000, LENGTH = 60M
}
SECTIONS {
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        KEEP(*(.text.vectors))
        *(.rodata .rodata.*)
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
    _stack_top = 0x90000000;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
