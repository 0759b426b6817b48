// Core exception handlers and the SysTick tick handler.
#pragma once

#include <stdint.h>

#define NumOfTask 2

#ifdef __cplusplus
extern "C" {
#endif

// Software countdown timers lowered by SysTick_Handler (nothing loads them).
extern volatile uint32_t Task_Delay[NumOfTask];

void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

#ifdef __cplusplus
}
#endif
