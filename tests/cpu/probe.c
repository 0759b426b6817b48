/* A tiny bare-metal program that exercises the simulated core: exception
 * entry and return, SysTick, faults. Tests call its functions by symbol. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define SYST_CSR REG(0xE000E010)
#define SYST_RVR REG(0xE000E014)
#define SYST_CVR REG(0xE000E018)
#define NVIC_ISER1 REG(0xE000E104)
#define NVIC_ISPR1 REG(0xE000E204)
#define NVIC_IPR(n) (*(volatile uint8_t *)(0xE000E400 + (n)))
#define SCB_SHPR3 REG(0xE000ED20)
#define SCB_AIRCR REG(0xE000ED0C)

extern uint32_t __stack_top;
void Reset_Handler(void);
void Default_Handler(void);
void HardFault_Handler(void);
void SVC_Handler(void);
void SysTick_Handler(void);
void Irq37_Handler(void);
void Irq38_Handler(void);

volatile uint32_t systick_count;
volatile uint32_t svc_count;
volatile uint32_t irq_order[4];
volatile uint32_t irq_seen;

__attribute__((section(".vectors"), used)) void (*const vectors[16 + 60])(void) = {
    [0] = (void (*)(void))&__stack_top,
    [1] = Reset_Handler,
    [2] = Default_Handler,
    [3] = HardFault_Handler,
    [11] = SVC_Handler,
    [15] = SysTick_Handler,
    [16 + 37] = Irq37_Handler,
    [16 + 38] = Irq38_Handler,
    [16 + 39] = Default_Handler,
};

void Reset_Handler(void) {
  for (;;) {
  }
}
void Default_Handler(void) {
  for (;;) {
  }
}
void HardFault_Handler(void) {
  for (;;) {
  }
}
void SVC_Handler(void) { svc_count++; }
void SysTick_Handler(void) { systick_count++; }

/* IRQ 38 preempts IRQ 37 when its priority is higher (lower value). */
void Irq38_Handler(void) { irq_order[irq_seen++ & 3] = 38; }
void Irq37_Handler(void) {
  irq_order[irq_seen++ & 3] = 37;
  NVIC_ISPR1 = 1u << (38 - 32);
  __asm volatile("dsb; isb"); /* the pend takes effect here */
  irq_order[irq_seen++ & 3] = 370;
}

uint32_t add3(uint32_t a, uint32_t b, uint32_t c) { return a + b + c; }

void start_systick(uint32_t reload) {
  SYST_RVR = reload;
  SYST_CVR = 0;
  SYST_CSR = 7;
}

void stop_systick(void) { SYST_CSR &= ~1u; }

/* Polls COUNTFLAG n times, as a millisecond delay does. */
void wait_wraps(uint32_t reload, uint32_t n) {
  SYST_RVR = reload;
  SYST_CVR = 0;
  SYST_CSR = 5; /* no interrupt */
  for (uint32_t i = 0; i < n; i++)
    while (!(SYST_CSR & (1u << 16))) {
    }
  SYST_CSR = 0;
}

void spin(uint32_t n) {
  for (volatile uint32_t i = 0; i < n; i++) {
  }
}

void call_svc(void) { __asm volatile("svc 0"); }

/* AIRCR.PRIGROUP: how many priority bits are preemption priority. */
void set_prigroup(uint32_t group) { SCB_AIRCR = (0x05FAu << 16) | ((group & 7u) << 8); }

void nested_irqs(uint32_t prio37, uint32_t prio38) {
  NVIC_IPR(37) = (uint8_t)prio37;
  NVIC_IPR(38) = (uint8_t)prio38;
  NVIC_ISER1 = (1u << (37 - 32)) | (1u << (38 - 32));
  NVIC_ISPR1 = 1u << (37 - 32);
  __asm volatile("dsb; isb");
}

void unhandled_irq(void) {
  NVIC_ISER1 = 1u << (39 - 32);
  NVIC_ISPR1 = 1u << (39 - 32);
  __asm volatile("dsb; isb");
}

__attribute__((noinline)) uint32_t read_unmapped(void) { return REG(0x30000000); }

// A fault one call deep: the report names the caller through the return address.
uint32_t nested_fault(uint32_t x) { return read_unmapped() + x; }

// Calls that have returned leave their return addresses on the stack (into
// returned_caller after its call of returned_callee, and into
// stale_then_fault after its call of returned_caller); the frame of
// big_frame_fault covers that word without writing it, then faults. The
// backtrace names big_frame_fault and stale_then_fault, not the stale word.
__attribute__((noinline)) uint32_t returned_leaf(uint32_t x) { return x + 1; }
__attribute__((noinline)) uint32_t returned_callee(uint32_t x) { return returned_leaf(x) * 3; }
__attribute__((noinline)) uint32_t returned_caller(uint32_t x) {
  volatile uint32_t pad[2] = {x, x};
  return returned_callee(pad[0]) + pad[1];
}
__attribute__((noinline)) uint32_t big_frame_fault(void) {
  volatile uint32_t untouched[12];
  untouched[0] = 0;
  return read_unmapped() + untouched[0];
}
uint32_t stale_then_fault(uint32_t x) { return returned_caller(x) + big_frame_fault(); }

void write_flash(void) { REG(0x08000100) = 0x12345678; }

// A store to a device from inside a 64-byte frame, with no call in between.
void poke_from_frame(uint32_t address, uint32_t value) {
  volatile uint32_t frame[16];
  frame[15] = value;
  REG(address) = frame[15];
}

void undefined_instruction(void) { __asm volatile(".short 0xde00"); }

void idle_forever(void) {
  for (;;) {
  }
}

// A straight run of code with a faulting load in its middle: the report and
// the stacked frame must name the load, not the start of the run.
__attribute__((naked)) void fault_mid_run(void) {
  __asm volatile(
      "movs r0, #1\n"
      "movs r1, #2\n"
      "adds r2, r0, r1\n"
      "ldr r3, =0x30000000\n"
      ".global fault_mid_run_load\n"
      "fault_mid_run_load:\n"
      "ldr r3, [r3]\n"
      "adds r2, r2, #1\n"
      "bx lr\n"
      ".ltorg\n");
}

// Instructions other cores have and the Cortex-M3 does not.
void armv8m_tt(void) { __asm volatile(".inst.w 0xe841f000"); }  // tt r0, r1 (ARMv8-M)
void dsp_qadd(void) { __asm volatile(".inst.w 0xfa81f080"); }   // qadd r0, r0, r1 (DSP extension)

// Code built on the stack at run time: SRAM is executable.
uint32_t run_on_stack(void) {
  volatile uint16_t code[2] = {0x202A, 0x4770};  // movs r0, #42; bx lr
  uint32_t (*f)(void) = (uint32_t (*)(void))((uint32_t)code | 1u);
  return f();
}

// A call into the peripheral region, which is execute-never.
void jump_to_peripheral(void) { ((void (*)(void))0x40000001u)(); }
