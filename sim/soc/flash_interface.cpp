/*
 * Models FLASH_ACR and reports settings that do not suit the current clocks. The rules are checked
 * from two sides, after each write to the register and whenever the clock tree announces a change,
 * so the order in which firmware raises latency and clock matters. Breaking a rule only produces a
 * report; the value is stored regardless. The other flash registers read as fixed values and
 * ignore writes.
 */
#include "sim/soc/flash_interface.h"

#include "sim/soc/regaccess.h"

namespace kestrel::sim::soc {

namespace {
constexpr std::uint32_t kLatencyMask = 0x7u, kHlfcya = 1u << 3, kPrftbe = 1u << 4, kPrftbs = 1u << 5;
// Prefetch on and zero wait states.
constexpr std::uint32_t kAcrReset = kPrftbe | kPrftbs;

struct Unmodelled {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset_value;
};
// Programming registers: reads give their reset values (flash locked, no
// error, no write protection), accesses are reported.
constexpr Unmodelled kUnmodelled[] = {
    {0x04, "FLASH_KEYR", 0},           {0x08, "FLASH_OPTKEYR", 0}, {0x0C, "FLASH_SR", 0},
    {0x10, "FLASH_CR", 0x80},          {0x14, "FLASH_AR", 0},      {0x1C, "FLASH_OBR", 0x03FF'FFFC},
    {0x20, "FLASH_WRPR", 0xFFFF'FFFF},
};
}  // namespace

FlashInterface::FlashInterface(Reporter& reporter, Rcc& rcc) : reporter_(reporter), rcc_(rcc) {
  reset(0);
  // The callback holds `this`, so the model must stay at its address and alive for as long as the
  // clock model may call it.
  rcc_.add_clock_listener([this] { check(); });
}

void FlashInterface::reset(Cycles) {
  acr_ = kAcrReset;
  // Empty during construction, as a listener can only be set afterwards.
  if (on_change_) on_change_();
}

// The limits are inclusive: 24 MHz needs 0 wait states, 48 MHz needs 1 and 72 MHz needs 2.
unsigned FlashInterface::required_latency(std::uint32_t sysclk_hz) {
  if (sysclk_hz <= 24'000'000) return 0;
  if (sysclk_hz <= 48'000'000) return 1;
  return 2;
}

// Firmware that goes to 72 MHz with LATENCY still 0 is reported at the clock change, even if it
// raises LATENCY right after.
void FlashInterface::check() {
  std::uint32_t sysclk = rcc_.sysclk_hz();
  unsigned need = required_latency(sysclk);
  if (latency() < need)
    reporter_.report(name(), "latency",
                     "SYSCLK " + std::to_string(sysclk) + " Hz with FLASH_ACR LATENCY = " +
                         std::to_string(latency()) + " (needs " + std::to_string(need) +
                         "): on silicon the core would read corrupt instructions and data");
  if ((acr_ & kHlfcya) && sysclk > 8'000'000)
    reporter_.report(name(), "hlfcya",
                     "flash half-cycle access (HLFCYA) with SYSCLK " + std::to_string(sysclk) +
                         " Hz: only allowed below 8 MHz");
  // HCLK differs from SYSCLK exactly when the AHB prescaler divides.
  if (!prefetch_enabled() && rcc_.hclk_hz() != rcc_.sysclk_hz())
    reporter_.report(name(), "prefetch-off-prescaled",
                     "prefetch buffer off while the AHB prescaler is not 1: it must stay on");
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size, Cycles) {
  if (!access_aligned(reporter_, *this, offset, size)) return 0;
  std::uint32_t reg = offset & ~3u;
  if (reg == kAcr) return read_lanes(acr_, offset, size);
  // FLASH_CR, for example, reads 0x80 whatever was written to it before.
  for (const auto& u : kUnmodelled)
    if (u.offset == reg) {
      report_unmodelled(reporter_, name(), "read", reg, u.reset_value, std::string(u.name) + " (flash programming)");
      return read_lanes(u.reset_value, offset, size);
    }
  report_unmodelled(reporter_, name(), "read", reg, 0, "reserved register");
  return 0;
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned size, Cycles) {
  if (!access_aligned(reporter_, *this, offset, size)) return;
  std::uint32_t reg = offset & ~3u;
  if (reg != kAcr) {
    const char* what = "reserved register";
    for (const auto& u : kUnmodelled)
      if (u.offset == reg) what = u.name;
    report_unmodelled(reporter_, name(), "write", reg, value, std::string(what) + " (flash programming)");
    return;
  }
  // A narrow write is merged with the current register, so v is a full register value and the
  // checks below need not know the access size.
  std::uint32_t v = size == 4 ? value : ahb_merge(acr_, offset, value, size);
  // PRFTBS is let through without a report because a read-modify-write naturally carries it along.
  if (v & ~(kLatencyMask | kHlfcya | kPrftbe | kPrftbs))
    report_unmodelled(reporter_, name(), "write", reg, v, "reserved bits of FLASH_ACR");
  unsigned lat = v & kLatencyMask;
  // Values 3 to 7 are reported but still stored, so latency() can return them.
  if (lat > 2)
    reporter_.report(name(), "latency-reserved", "FLASH_ACR LATENCY = " + std::to_string(lat) + " is reserved");
  // Has to be worked out before acr_ is overwritten below, as it compares the old and new enable
  // bits.
  bool prefetch_change = ((v ^ acr_) & kPrftbe) != 0;
  if (prefetch_change && (rcc_.sysclk_hz() >= 24'000'000 || rcc_.hclk_hz() != rcc_.sysclk_hz()))
    reporter_.report(name(), "prefetch-switch",
                     "prefetch buffer switched with SYSCLK at " + std::to_string(rcc_.sysclk_hz()) +
                         " Hz or the AHB prescaler on: only allowed below 24 MHz without prescaler");
  // PRFTBS is read-only and follows PRFTBE. The core charges LATENCY wait
  // states under its cycle model; HLFCYA changes no timing (deviation).
  acr_ = (v & (kLatencyMask | kHlfcya | kPrftbe)) | ((v & kPrftbe) ? kPrftbs : 0);
  // Runs after the store so that it judges the new setting; the listener comes last and finds the
  // register complete.
  check();
  if (on_change_) on_change_();
}

}  // namespace kestrel::sim::soc
