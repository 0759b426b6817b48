/* Small instruction sequences for the ARMv7-M engine tests. Each one starts
 * at its global label and ends with BKPT #0 unless it says otherwise; the
 * tests set the inputs in registers and read the results back. */
  .syntax unified
  .cpu cortex-m3
  .thumb
  .text

.macro snippet name, align=4
  .global \name
  .type \name, %function
  .thumb_func
  .balign \align
\name:
.endm

/* ---- flags: r2 = r0 op r1 */
snippet f_adds
  adds r2, r0, r1
  bkpt #0
snippet f_subs
  subs r2, r0, r1
  bkpt #0
snippet f_adcs
  adcs.w r2, r0, r1
  bkpt #0
snippet f_sbcs
  sbcs.w r2, r0, r1
  bkpt #0
snippet f_rsbs0
  rsbs r2, r0, #0
  bkpt #0
snippet f_cmp
  cmp r0, r1
  bkpt #0
snippet f_cmn
  cmn.w r0, r1
  bkpt #0
snippet f_lsls_reg
  mov r2, r0
  lsls r2, r1
  bkpt #0
snippet f_lsrs_32
  lsrs r2, r0, #32
  bkpt #0
snippet f_asrs_32
  asrs r2, r0, #32
  bkpt #0
snippet f_rors_reg
  rors.w r2, r0, r1
  bkpt #0
snippet f_rrxs
  rrxs r2, r0
  bkpt #0
snippet f_ands_rotated
  ands r2, r0, #0x80000000
  bkpt #0
snippet f_ands_plain
  ands r2, r0, #0xff
  bkpt #0
snippet f_lsls_w
  lsls.w r2, r0, #1
  bkpt #0
snippet f_teq_shifted
  teq r0, r1, lsr #1
  bkpt #0
snippet f_muls
  mov r2, r0
  muls r2, r1, r2
  bkpt #0

/* ---- values: r2 = f(r0, r1, r2) */
snippet v_clz
  clz r2, r0
  bkpt #0
snippet v_rbit
  rbit r2, r0
  bkpt #0
snippet v_rev
  rev r2, r0
  bkpt #0
snippet v_rev16
  rev16 r2, r0
  bkpt #0
snippet v_revsh
  revsh r2, r0
  bkpt #0
snippet v_sxtb_ror8
  sxtb r2, r0, ror #8
  bkpt #0
snippet v_uxth_ror16
  uxth r2, r0, ror #16
  bkpt #0
snippet v_ubfx
  ubfx r2, r0, #4, #8
  bkpt #0
snippet v_sbfx
  sbfx r2, r0, #28, #4
  bkpt #0
snippet v_bfi
  bfi r2, r0, #8, #12
  bkpt #0
snippet v_bfc
  bfc r2, #0, #32
  bkpt #0
snippet v_mla
  mla r2, r0, r1, r2
  bkpt #0
snippet v_mls
  mls r2, r0, r1, r2
  bkpt #0
snippet v_movw_movt
  movw r2, #0x5678
  movt r2, #0x1234
  bkpt #0
snippet v_orn_imm
  orn r2, r0, #0xff00
  bkpt #0
snippet v_addw
  addw r2, r0, #4095
  bkpt #0
snippet v_ror_imm_operand
  add r2, r0, r1, ror #4
  bkpt #0
snippet v_sdiv
  sdiv r2, r0, r1
  bkpt #0
snippet v_udiv
  udiv r2, r0, r1
  bkpt #0
snippet v_ssat8
  ssat r2, #8, r0
  bkpt #0
snippet v_usat8
  usat r2, #8, r0
  bkpt #0
snippet v_ssat_asr
  ssat r2, #16, r0, asr #4
  bkpt #0

/* ---- long multiplies: r3:r2 = f(r0, r1, r3:r2) */
snippet l_umull
  umull r2, r3, r0, r1
  bkpt #0
snippet l_smull
  smull r2, r3, r0, r1
  bkpt #0
snippet l_umlal
  umlal r2, r3, r0, r1
  bkpt #0
snippet l_smlal
  smlal r2, r3, r0, r1
  bkpt #0

/* ---- IT blocks */
snippet it_itete
  itete eq
  moveq r1, #1
  movne r2, #2
  addeq r3, #3     /* 16-bit ADD: no flags inside an IT block */
  subne r4, #4
  bkpt #0
snippet it_skipped_load
  it ne
  ldrne r1, [r0]   /* r0 points nowhere: skipped, no fault */
  adds r2, r2, #1
  bkpt #0
snippet it_branch_last
  itt eq
  moveq r1, #1
  beq 1f
  movs r1, #9
1:
  bkpt #0
snippet it_bkpt
  .short 0xbf08    /* it eq */
  .short 0xbe01    /* bkpt #1: unconditional even inside the block */
  bkpt #0
snippet it_cmp_inside
  itt eq
  cmpeq r0, #5     /* changes the flags the second instruction tests */
  moveq r1, #7
  bkpt #0

/* ---- loads and stores; r0 points at a buffer in SRAM */
snippet m_ldr_pre
  ldr r2, [r0, #4]!
  bkpt #0
snippet m_ldr_post
  ldr r2, [r0], #-4
  bkpt #0
snippet m_ldr_reg_lsl
  ldr r2, [r0, r1, lsl #2]
  bkpt #0
snippet m_ldrsb
  ldrsb r2, [r0, #1]
  bkpt #0
snippet m_ldrsh_neg
  ldrsh r2, [r0, #-2]
  bkpt #0
snippet m_ldrb_post
  ldrb r2, [r0], #1
  bkpt #0
snippet m_strh_pre
  strh r1, [r0, #2]!
  bkpt #0
snippet m_strb_reg
  strb r1, [r0, r1]
  bkpt #0
snippet m_ldrd_pre
  ldrd r2, r3, [r0, #8]!
  bkpt #0
snippet m_strd_post
  strd r1, r2, [r0], #-8
  bkpt #0
snippet m_stmdb
  stmdb r0!, {r1, r2, r3}
  bkpt #0
snippet m_ldmia
  ldmia r0!, {r1, r2, r3}
  bkpt #0
snippet m_ldmia_base_in_list
  ldmia r0, {r0, r1}
  bkpt #0
snippet m_push_pop
  push {r1, r2, lr}
  pop {r3, r4, r5}
  bkpt #0
snippet m_literal
  ldr r2, =0x12345678
  ldrd r3, r4, 1f
  bkpt #0
  .balign 4
1: .word 0xaaaa5555, 0x0f0f0f0f
snippet m_sp_relative
  str r1, [sp, #8]
  ldr r2, [sp, #8]
  add r3, sp, #8
  bkpt #0
snippet m_mov_sp
  mov sp, r0
  bkpt #0
snippet m_ldrt
  ldrt r2, [r0, #4]
  bkpt #0

/* ---- exclusives; r0 points at a word */
snippet x_pair
  ldrex r1, [r0]
  adds r1, #1
  strex r2, r1, [r0]
  bkpt #0
snippet x_strex_alone
  strex r2, r1, [r0]
  bkpt #0
snippet x_clrex_between
  ldrex r1, [r0]
  clrex
  strex r2, r1, [r0]
  bkpt #0
snippet x_other_address
  ldrex r1, [r0]
  strex r2, r1, [r0, #4]
  bkpt #0
snippet x_host_clears_ldrex
  ldrex r1, [r0]
  bkpt #0
snippet x_strex_b_h
  ldrexb r1, [r0]
  strexb r2, r3, [r0]
  ldrexh r1, [r0]
  strexh r4, r3, [r0]
  bkpt #0
snippet x_ldrex_unaligned
  ldrex r1, [r0]
  bkpt #0

/* ---- faults in the middle of a straight run */
snippet fault_pop, 256  /* one straight run, whatever the code before it */
  movs r0, #1
  adds r0, #2
  movs r1, #7
  pop {r4, r5, r6, pc}
  bkpt #0
snippet fault_ldm_unaligned
  movs r0, #1
  ldmia r1!, {r2, r3}
  bkpt #0
snippet fault_ldr_pre_unmapped
  movs r0, #1
  ldr r2, [r1, #4]!
  bkpt #0
snippet fault_store_flash
  movs r0, #1
  str r0, [r1]
  bkpt #0
snippet undef_tt
  movs r0, #1
  .arch armv8-m.main
  tt r0, r1
  .arch armv7-m
  bkpt #0
snippet undef_sxtab
  movs r0, #1
  .arch armv7e-m
  sxtab r0, r1, r2
  .arch armv7-m
  bkpt #0
snippet undef_qadd
  .arch armv7e-m
  qadd r0, r1, r2
  .arch armv7-m
  bkpt #0
snippet undef_udf
  udf #3
  bkpt #0
snippet nocp_vfp
  .fpu fpv4-sp-d16
  .arch armv7e-m
  vadd.f32 s0, s1, s2
  .arch armv7-m
  .fpu softvfp
  bkpt #0
snippet nocp_mrc
  mrc p15, 0, r0, c1, c0, 0
  bkpt #0

/* ---- unaligned accesses; r0 points at the data */
snippet u_ldr
  ldr r2, [r0]
  bkpt #0
snippet u_strh
  strh r1, [r0]
  bkpt #0
snippet u_ldrd
  ldrd r2, r3, [r0]
  bkpt #0
snippet u_stm
  stm r0, {r1, r2}
  bkpt #0

/* ---- branches, exception return, interworking */
snippet e_bx_lr
  bx lr
snippet e_pop_pc
  pop {r4, pc}
snippet e_ldr_pc_post
  ldr pc, [sp], #4
snippet e_ldm_pc
  ldmia r0!, {r1, pc}
snippet b_bx_even
  bx r0
snippet b_blx_reg
  blx r0
snippet b_tbb
  tbb [pc, r0]
1:
  .byte (2f - 1b) / 2, (3f - 1b) / 2, (4f - 1b) / 2, 0
2: movs r1, #10
  bkpt #0
3: movs r1, #11
  bkpt #0
4: movs r1, #12
  bkpt #0
snippet b_tbh
  tbh [pc, r0, lsl #1]
1:
  .hword (2f - 1b) / 2, (3f - 1b) / 2
2: movs r1, #20
  bkpt #0
3: movs r1, #21
  bkpt #0
snippet b_cbz_cbnz
  movs r1, #0
  cbz r0, 1f
  movs r1, #1
1:
  cbnz r0, 2f
  adds r1, #4
2:
  bkpt #0
snippet b_cond_loop
  movs r1, #3
1:
  subs r1, #1
  bne 1b           /* taken twice, then not taken */
  bkpt #0
snippet b_bl
  bl 1f
  movs r1, #5
  bkpt #0
1:
  mov r2, lr
  bx lr

/* ---- timing and exits */
snippet t_loop
  adds r0, #1
  b t_loop
snippet t_mmio_run, 256  /* one straight run, whatever the code before it */
  movs r1, #1
  ldr r2, [r0]
  movs r1, #2
  str r1, [r0, #4]
  movs r1, #3
  movs r1, #4
  bkpt #0
snippet t_branch_to_self
  movs r0, #1
  b .
snippet t_svc
  svc #42
  bkpt #0
snippet t_wfi
  wfi
  bkpt #0
snippet t_cpsid
  cpsid i
  bkpt #0
snippet t_msr_basepri
  msr basepri, r0
  mrs r1, basepri
  bkpt #0
snippet t_basepri_max
  msr basepri_max, r0
  mrs r1, basepri
  bkpt #0
snippet t_control_psp
  msr psp, r0
  movs r1, #2
  msr control, r1
  isb
  mov r2, sp
  mrs r3, msp
  bkpt #0
snippet t_stack_push
  push {r0-r3}
  b 1f
1:
  bkpt #0
snippet t_mrs_xpsr
  mrs r1, xpsr
  mrs r2, apsr
  msr apsr_nzcvq, r0
  bkpt #0
snippet t_break_mid, 256  /* one straight run, whatever the code before it */
  movs r0, #1
  movs r1, #2
  movs r2, #3
  movs r3, #4
  bkpt #0

/* Copied to SRAM by the tests: stores the halfword in r1 over the
 * instruction at label 1 (which would set r3 = 1), in the same straight run. */
snippet smc_store
  adr r2, 1f
  strh r1, [r2]
  movs r0, #0
1:
  movs r3, #1
  bkpt #0
  .global smc_store_end
smc_store_end:

/* Hot loops for the translation tier. r0 iterations over words at r1 (post-
 * incremented, so a buffer at the end of SRAM runs into unmapped memory);
 * each iteration reads and writes the device register at r4, and has an IT
 * block. */
snippet j_hot_loop
1:
  ldr r3, [r1], #4
  adds r3, r3, r0
  .global j_hot_loop_eor
j_hot_loop_eor:
  eor r5, r3, r3, lsl #3
  cmp r3, #100
  it hi
  addhi r5, r5, #1
  str r5, [r1, #-4]
  ldr r6, [r4]
  add r6, r6, r5
  str r6, [r4, #4]
  ldrh r7, [r1, #2]
  subs r0, r0, #1
  bne 1b
  bkpt #0

/* Copied to SRAM by the tests: r0 iterations adding the immediate of the
 * instruction at j_smc_loop_add to r3; when r0 equals r5 the loop stores the
 * halfword in r1 over that instruction (at r2). */
snippet j_smc_loop
1:
  cmp r0, r5
  it eq
  strheq r1, [r2]
  .global j_smc_loop_add
j_smc_loop_add:
  adds r3, #1
  subs r0, #1
  bne 1b
  bkpt #0
  .global j_smc_loop_end
j_smc_loop_end:

/* Every operation with operand-dependent results, cycles or faults, over a
 * table of r0 operand pairs at r1 (post-incremented); results go to r2
 * (post-incremented), r12 is a device register. The loop's flags cross
 * blocks: the SUBS at its end is read by the ADC at its top, and a device
 * store leaves a block between an ADDS and the ADCS and ADDVS that read its
 * C and V. */
snippet j_ops_loop
1:
  ldrd r3, r4, [r1], #8
  adc r9, r9, #0
  udiv r5, r3, r4
  sdiv r6, r3, r4
  strd r5, r6, [r2], #8
  umull r5, r6, r3, r4
  smull r7, r8, r3, r4
  stmia r2!, {r5-r8}
  umlal r5, r6, r3, r4
  smlal r7, r8, r4, r3
  stmia r2!, {r5-r8}
  clz r5, r3
  rbit r6, r4
  rev16 r7, r3
  revsh r8, r4
  stmia r2!, {r5-r8}
  /* Shifts by register; each C shifted into r10. */
  mov r5, r3
  lsls r5, r4
  adc r10, r10, r10
  lsrs.w r6, r3, r4
  adc r10, r10, r10
  asrs.w r7, r3, r4
  adc r10, r10, r10
  rors.w r8, r3, r4
  adc r10, r10, r10
  lsr r11, r3, r4
  stmia r2!, {r5-r8, r10, r11}
  ssat r5, #16, r3
  usat r6, #8, r4, asr #3
  ssat r7, #1, r3, lsl #4
  usat r8, #31, r3
  mrs r11, apsr
  stmia r2!, {r5-r8, r11}
  bic r11, r11, #0x08000000
  msr apsr_nzcvq, r11
  /* Flags set before a device store, read after it. */
  adds r5, r3, r4
  ands r6, r3, #0xFF
  str r6, [r12]
  adcs r7, r3, r4
  it vs
  addvs r7, r7, #1
  mrs r8, apsr
  stmia r2!, {r5-r8}
  /* Inside IT blocks. */
  cmp r3, r4
  ite hi
  udivhi r5, r3, r4
  sdivls r6, r4, r3
  it ne
  umlalne r7, r8, r3, r4
  strd r5, r6, [r2, #8]!
  strd r7, r8, [r2, #8]!
  ldrd r5, r6, [r12]
  ldrd r7, r8, j_ops_literal
  stmia r2!, {r5-r8}
  /* Calls: BLX, and a BL an IT block guards. */
  ldr r11, =j_ops_leaf
  blx r11
  tst r3, #1
  it ne
  blne j_ops_leaf
  subs r0, r0, #1
  bne 1b
  bkpt #0
  .balign 8
j_ops_literal:
  .word 0x01234567, 0x89ABCDEF
  .ltorg
snippet j_ops_leaf
  add r9, r9, r3
  bx lr

/* r0 iterations of a body that runs across the end of a 256-byte page,
 * where a decoded run ends without a branch; the first instruction of the
 * next page is a load. r1: a buffer of two words. */
  .balign 256
  .space 236
snippet j_page_loop
1:
  ldr r3, [r1]
  adds r2, r2, r3
  eor r2, r2, r2, lsl #3
  add r2, r2, #1
  ror r2, r2, #5
  add r2, r2, r0
  mov r5, r2
  .global j_page_loop_next_page
j_page_loop_next_page:
  ldr r4, [r1, #4]
  add r4, r4, r2
  str r4, [r1, #4]
  subs r0, r0, #1
  bne 1b
  bkpt #0

/* The same with a load at the end of the page: the load after it pipelines. */
  .balign 256
  .space 244
snippet j_page_load_loop
1:
  adds r2, r2, r0
  eor r2, r2, r2, lsl #3
  add r2, r2, #1
  ldr r3, [r1]
  .global j_page_load_loop_next_page
j_page_load_loop_next_page:
  ldr r4, [r1, #4]
  add r4, r4, r3
  str r4, [r1, #4]
  subs r0, r0, #1
  bne 1b
  bkpt #0

/* Return address for calls of the workload functions. */
snippet return_trap
  bkpt #0
