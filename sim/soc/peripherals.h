// All on-chip peripheral models of the STM32F103 that Kestrel uses, built
// and cross-wired in one place (clock queries, peripheral resets), with the
// address window of each so the memory map can route accesses to them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/report.h"
#include "sim/soc/afio.h"
#include "sim/soc/flash_interface.h"
#include "sim/soc/fsmc.h"
#include "sim/soc/gpio.h"
#include "sim/soc/rcc.h"
#include "sim/soc/spi.h"
#include "sim/soc/stm32f103.h"
#include "sim/soc/usart.h"

namespace kestrel::sim::soc {

struct MappedDevice {
  std::uint32_t base;
  std::uint32_t size;
  MmioDevice* device;
};

class Stm32f103Peripherals : public BusTiming {
 public:
  Stm32f103Peripherals(Reporter& reporter, IrqSink& irq);
  Stm32f103Peripherals(const Stm32f103Peripherals&) = delete;
  Stm32f103Peripherals& operator=(const Stm32f103Peripherals&) = delete;

  Rcc rcc;
  FlashInterface flash;
  Afio afio;
  Usart usart1;
  Spi spi1;
  Fsmc fsmc;
  FsmcBank1Region4 fsmc_ne4;

  Gpio& gpio(char port);

  // Every model with its base address and window size, for the memory map.
  std::vector<MappedDevice> map();
  // Every model, for the run loop's next_event()/update() and for reset.
  std::vector<MmioDevice*> devices();
  // Power-on reset of every model at board time `now`.
  void reset(Cycles now);

  // BusTiming: APB accesses take two cycles of their bus clock, FSMC
  // accesses their programmed ADDSET/DATAST/BUSTURN phases (a write waits
  // only for the write before it, behind the core's write buffer). See
  // sim/cpu/README.md for the figures.
  unsigned port(std::uint32_t address) const override;

 private:
  enum BusPort : unsigned { kAhb, kApb1, kApb2, kFsmcNe4 };
  // Derived again only when the clock tree or the FSMC's registers changed.
  void refresh(std::array<Port, kPorts>& ports) override;

  std::array<std::unique_ptr<Gpio>, 7> gpio_;
};

}  // namespace kestrel::sim::soc
