// What Unicorn's API numbers: the exceptions its interrupt hook reports
// (QEMU's EXCP_*) and the ids of r0-r15, shared by the engine adapter and
// the lockstep tool's raw reference.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrel::sim::unicorn {

constexpr std::uint32_t kExcpUdef = 1;
constexpr std::uint32_t kExcpSwi = 2;
constexpr std::uint32_t kExcpPrefetchAbort = 3;
constexpr std::uint32_t kExcpDataAbort = 4;
constexpr std::uint32_t kExcpBkpt = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;
constexpr std::uint32_t kExcpNoCoprocessor = 17;
constexpr std::uint32_t kExcpInvalidState = 18;
constexpr std::uint32_t kExcpUnaligned = 22;
constexpr std::uint32_t kExcpDivByZero = 23;

// Where uc_emu_start is told to stop; never reached (the system region is
// never executable on an M-profile core).
constexpr std::uint64_t kNeverReached = 0xEFFFFFFE;

constexpr int kRegIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                             UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                             UC_ARM_REG_PC};

inline void check(uc_err err, const std::string& what) {
  if (err != UC_ERR_OK) throw std::runtime_error("unicorn: " + what + ": " + uc_strerror(err));
}

}  // namespace kestrel::sim::unicorn
