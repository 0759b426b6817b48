/* Timing probes for the cycle model: each probe reads DWT_CYCCNT, runs a
 * sequence, reads it again and returns the difference. The reads happen at
 * the start of their loads, so a probe returns the sequence's cycles plus
 * a fixed overhead (the first read's load and a NOP), which probe_empty
 * measures. Expected figures are in tests/cpu/cycle_model_test.cpp. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .vectors, "a"
    .word __stack_top
    .word Reset_Handler + 1
    .rept 9
    .word Default_Handler + 1
    .endr
    .word SVC_Handler + 1          /* 11 */
    .rept 4
    .word Default_Handler + 1
    .endr
    .rept 37
    .word Default_Handler + 1
    .endr
    .word Irq37_Handler + 1        /* 16 + 37 */
    .word Irq38_Handler + 1        /* 16 + 38 */

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    b .
    .thumb_func
Default_Handler:
    b .
    .thumb_func
SVC_Handler:
    bx lr
    .thumb_func
Irq37_Handler:
    bx lr
    .thumb_func
Irq38_Handler:
    bx lr

/* DEMCR.TRCENA, then DWT_CTRL.CYCCNTENA. */
    .thumb_func
    .global enable_cycle_counter
enable_cycle_counter:
    ldr r0, =0xE000EDFC
    ldr r1, [r0]
    orr r1, r1, #(1 << 24)
    str r1, [r0]
    ldr r0, =0xE0001000
    ldr r1, [r0]
    orr r1, r1, #1
    str r1, [r0]
    bx lr

    .macro begin
    ldr r3, =0xE0001004
    ldr r1, [r3]
    nop
    .endm
    .macro end
    ldr r2, [r3]
    subs r0, r2, r1
    bx lr
    .endm
    .macro probe name
    .thumb_func
    .global \name
    .align 2
\name:
    .endm

probe probe_empty
    begin
    end

probe probe_alu                 /* 8 ALU instructions */
    begin
    .rept 8
    adds r0, r0, #1
    .endr
    end

probe probe_independent_loads   /* 8 loads from SRAM, none using what the one before loaded */
    ldr r12, =0x20000000
    begin
    .rept 4
    ldr r0, [r12]
    ldr r2, [r12, #4]
    .endr
    end

probe probe_dependent_loads     /* 4 loads, each addressed by the one before */
    ldr r0, =0x20000000         /* a word holding its own address */
    str r0, [r0]
    begin
    .rept 4
    ldr r0, [r0]
    .endr
    end

probe probe_stores              /* 4 word stores to SRAM */
    ldr r12, =0x20000000
    begin
    str r0, [r12]
    str r0, [r12, #4]
    str r0, [r12, #8]
    str r0, [r12, #12]
    end

probe probe_taken_branches      /* 4 unconditional branches, each taken over a NOP */
    begin
    b 1f
    nop
1:  b 2f
    nop
2:  b 3f
    nop
3:  b 4f
    nop
4:
    end

probe probe_far_branches        /* 4 branches, each to a target 16 bytes on (past the prefetch buffer) */
    begin
    b 1f
    .rept 7
    nop
    .endr
1:  b 2f
    .rept 7
    nop
    .endr
2:  b 3f
    .rept 7
    nop
    .endr
3:  b 4f
    .rept 7
    nop
    .endr
4:
    end

probe probe_untaken_branches    /* 4 pairs of CMP and a conditional branch not taken */
    begin
    .rept 4
    cmp r0, r0
    bne .
    .endr
    end

probe probe_udiv                /* UDIV r0 / r2 (arguments r0 and r1) */
    mov r2, r1
    begin
    udiv r0, r0, r2
    end

probe probe_push_pop            /* PUSH and POP of four registers */
    begin
    push {r4-r7}
    pop {r4-r7}
    end

probe probe_literal_loads       /* two literal loads from flash */
    begin
    ldr r0, =0x12345678
    ldr r2, =0x9ABCDEF0
    end

probe probe_svc                 /* SVC: exception entry, a BX LR handler, return */
    begin
    svc 0
    end

probe probe_tail_chain          /* two interrupts pending when PRIMASK clears: 37 then 38 tail-chained */
    cpsid i
    ldr r0, =0xE000E104         /* NVIC_ISER1: enable IRQ 37 and 38 */
    movs r2, #(3 << 5)
    str r2, [r0]
    ldr r0, =0xE000E204         /* NVIC_ISPR1: pend both */
    str r2, [r0]
    begin
    cpsie i
    end

/* FSMC bank 1 region 4: clock on, 16-bit SRAM, written with ADDSET = r0 and
 * DATAST = r1, then four halfword stores timed. */
probe probe_apb2_reads          /* 4 reads of GPIOA_IDR with PPRE2 := r0 */
    ldr r2, =0x40021018         /* RCC_APB2ENR: IOPAEN */
    ldr r3, [r2]
    orr r3, r3, #(1 << 2)
    str r3, [r2]
    ldr r2, =0x40021004         /* RCC_CFGR: PPRE2 */
    ldr r3, [r2]
    bic r3, r3, #(7 << 11)
    orr r3, r3, r0, lsl #11
    str r3, [r2]
    ldr r12, =0x40010808
    begin
    ldr r0, [r12]
    ldr r0, [r12]
    ldr r0, [r12]
    ldr r0, [r12]
    end

    .ltorg

probe probe_fsmc_writes
    ldr r2, =0x40021014         /* RCC_AHBENR: FSMCEN */
    ldr r3, [r2]
    orr r3, r3, #(1 << 8)
    str r3, [r2]
    ldr r2, =0xA0000018         /* BCR4: MBKEN, MWID 16, WREN */
    ldr r3, =0x00001011
    str r3, [r2]
    orr r0, r0, r1, lsl #8      /* BTR4: ADDSET, DATAST */
    str r0, [r2, #4]
    ldr r12, =0x6C000000
    begin
    strh r0, [r12]
    strh r0, [r12]
    strh r0, [r12]
    strh r0, [r12]
    end

    .ltorg
