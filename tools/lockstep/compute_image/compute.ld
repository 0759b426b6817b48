/* Flash at 0 and 64 KiB of RAM at 0x20000000: QEMU's lm3s6965evb, and what
 * the engine runners map. */
MEMORY {
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 64K
}
ENTRY(Reset_Handler)
SECTIONS {
  .text : {
    KEEP(*(.vectors))
    *(.text*)
    *(.rodata*)
    . = ALIGN(4);
  } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  .data : {
    _sdata = .;
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);
  .bss (NOLOAD) : {
    _sbss = .;
    *(.bss*)
    *(COMMON)
    . = ALIGN(8);
    _ebss = .;
  } > RAM
  _heap_start = .;
  _heap_end = ORIGIN(RAM) + LENGTH(RAM) - 8K;  /* 8 KiB of stack above the heap */
  _stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
