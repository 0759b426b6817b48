// FSMC bank 1 (NOR/SRAM): chip-select control and timing registers.
#include "platform.h"

extern "C" {

void FSMC_NORSRAMInit(const FSMC_NORSRAMInitTypeDef *init) {
    const uint32_t bank = init->FSMC_Bank;

    uint32_t bcr = init->FSMC_DataAddressMux | init->FSMC_MemoryType | init->FSMC_MemoryDataWidth |
                   init->FSMC_BurstAccessMode | init->FSMC_AsynchronousWait |
                   init->FSMC_WaitSignalPolarity | init->FSMC_WrapMode | init->FSMC_WaitSignalActive |
                   init->FSMC_WriteOperation | init->FSMC_WaitSignal | init->FSMC_ExtendedMode |
                   init->FSMC_WriteBurst;
    // FACCEN (NOR flash access) must be set for a NOR memory type; the whole
    // BCR is rewritten here, so set it again explicitly.
    if (init->FSMC_MemoryType == FSMC_MemoryType_NOR) {
        bcr |= FSMC_BCR_FACCEN;
    }
    FSMC_Bank1->BTCR[bank] = bcr;  // MBKEN clear: FSMC_NORSRAMCmd enables the bank

    const FSMC_NORSRAMTimingInitTypeDef *rw = init->FSMC_ReadWriteTimingStruct;
    FSMC_Bank1->BTCR[bank + 1u] =
        (rw->FSMC_AddressSetupTime << FSMC_BTR_ADDSET_Pos) |
        (rw->FSMC_AddressHoldTime << FSMC_BTR_ADDHLD_Pos) |
        (rw->FSMC_DataSetupTime << FSMC_BTR_DATAST_Pos) |
        (rw->FSMC_BusTurnAroundDuration << FSMC_BTR_BUSTURN_Pos) |
        (rw->FSMC_CLKDivision << FSMC_BTR_CLKDIV_Pos) |
        (rw->FSMC_DataLatency << FSMC_BTR_DATLAT_Pos) |
        rw->FSMC_AccessMode;

    // BWTRx only counts in extended mode; otherwise it keeps its reset value.
    if (init->FSMC_ExtendedMode == FSMC_ExtendedMode_Enable) {
        const FSMC_NORSRAMTimingInitTypeDef *w = init->FSMC_WriteTimingStruct;
        FSMC_Bank1E->BWTR[bank] =
            (w->FSMC_AddressSetupTime << FSMC_BTR_ADDSET_Pos) |
            (w->FSMC_AddressHoldTime << FSMC_BTR_ADDHLD_Pos) |
            (w->FSMC_DataSetupTime << FSMC_BTR_DATAST_Pos) |
            (w->FSMC_CLKDivision << FSMC_BTR_CLKDIV_Pos) |
            (w->FSMC_DataLatency << FSMC_BTR_DATLAT_Pos) |
            w->FSMC_AccessMode;
    } else {
        FSMC_Bank1E->BWTR[bank] = 0x0FFFFFFFu;
    }
}

void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState) {
    if (NewState != DISABLE) {
        FSMC_Bank1->BTCR[FSMC_Bank] |= FSMC_BCR_MBKEN;
    } else {
        FSMC_Bank1->BTCR[FSMC_Bank] &= ~FSMC_BCR_MBKEN;
    }
}

}  // extern "C"
