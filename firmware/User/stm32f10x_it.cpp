#include "stm32f10x_it.h"

extern "C" {

volatile uint32_t Task_Delay[NumOfTask] = {0};

void NMI_Handler(void) {
}

// The memory-management, bus and usage faults are never enabled separately,
// so every fault escalates to HardFault.  A fault stops the firmware here.
void HardFault_Handler(void) {
    for (;;) {
    }
}

void MemManage_Handler(void) {
    for (;;) {
    }
}

void BusFault_Handler(void) {
    for (;;) {
    }
}

void UsageFault_Handler(void) {
    for (;;) {
    }
}

void SVC_Handler(void) {
}

void DebugMon_Handler(void) {
}

void PendSV_Handler(void) {
}

// Lowers every non-zero software timer by one tick.
void SysTick_Handler(void) {
    for (uint8_t i = 0; i < NumOfTask; i++) {
        if (Task_Delay[i] != 0u) {
            Task_Delay[i] = Task_Delay[i] - 1u;
        }
    }
}

}  // extern "C"
