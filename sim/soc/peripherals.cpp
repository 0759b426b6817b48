#include "sim/soc/peripherals.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrel::sim::soc {

Stm32f103Peripherals::Stm32f103Peripherals(Reporter& reporter, IrqSink& irq)
    : rcc(reporter),
      flash(reporter, rcc),
      afio(reporter, rcc),
      usart1(kUsart1Slot, reporter, rcc, irq),
      spi1(kSpi1Slot, reporter, rcc, irq),
      fsmc(reporter, rcc),
      fsmc_ne4(reporter, rcc, fsmc) {
  for (char p = 'A'; p <= 'G'; ++p) {
    gpio_[p - 'A'] = std::make_unique<Gpio>(p, reporter, rcc);
    rcc.attach_reset(Bus::APB2, apb2enr::iop(p), *gpio_[p - 'A']);
  }
  rcc.attach_reset(Bus::APB2, apb2enr::kAfio, afio);
  rcc.attach_reset(Bus::APB2, apb2enr::kUsart1, usart1);
  rcc.attach_reset(Bus::APB2, apb2enr::kSpi1, spi1);
  depends_on(rcc.version());
  depends_on(fsmc.version());
}

Gpio& Stm32f103Peripherals::gpio(char port) {
  if (port < 'A' || port > 'G') throw std::invalid_argument(std::string("no GPIO port '") + port + "' (A .. G)");
  return *gpio_[port - 'A'];
}

std::vector<MappedDevice> Stm32f103Peripherals::map() {
  std::vector<MappedDevice> m = {
      {addr::kRcc, addr::kPeripheralWindow, &rcc},
      {addr::kFlashInterface, addr::kPeripheralWindow, &flash},
      {addr::kAfio, addr::kPeripheralWindow, &afio},
      {addr::kUsart1, addr::kPeripheralWindow, &usart1},
      {addr::kSpi1, addr::kPeripheralWindow, &spi1},
      {addr::kFsmcRegisters, addr::kFsmcRegisterWindow, &fsmc},
      {addr::kFsmcBank1Region4, addr::kFsmcRegionSize, &fsmc_ne4},
  };
  for (char p = 'A'; p <= 'G'; ++p) m.push_back({addr::gpio(p), addr::kPeripheralWindow, gpio_[p - 'A'].get()});
  return m;
}

std::vector<MmioDevice*> Stm32f103Peripherals::devices() {
  std::vector<MmioDevice*> d;
  for (const auto& m : map()) d.push_back(m.device);
  return d;
}

void Stm32f103Peripherals::reset(Cycles now) {
  for (auto* d : devices()) d->reset(now);
  clear_queues();
}

unsigned Stm32f103Peripherals::port(std::uint32_t address) const {
  if (address - addr::kFsmcBank1Region4 < addr::kFsmcRegionSize) return kFsmcNe4;
  if (address - addr::kApb1Base < addr::kApb2Base - addr::kApb1Base) return kApb1;
  if (address - addr::kApb2Base < addr::kAhbBase - addr::kApb2Base) return kApb2;
  return kAhb;  // AHB peripherals (RCC, flash interface), FSMC registers: no wait states
}

void Stm32f103Peripherals::refresh(std::array<Port, kPorts>& ports) {
  // AMBA APB: every transfer takes a setup and an access cycle of PCLK.
  unsigned apb1 = 2 * (rcc.hclk_hz() / rcc.pclk1_hz()) - 1, apb2 = 2 * (rcc.hclk_hz() / rcc.pclk2_hz()) - 1;
  ports[kApb1] = Port{apb1, apb1, false};
  ports[kApb2] = Port{apb2, apb2, false};
  // RM0008 21.5 (mode 1 / mode A): a write's address phase is ADDSET HCLK,
  // its data phase DATAST + 1; a read's ADDSET + DATAST, then 2 HCLK to
  // sample the data. BUSTURN ends each transaction (our choice: the
  // F103's manual applies it to multiplexed reads; we charge it always).
  std::uint32_t btr = fsmc.btr(FsmcBank1Region4::kRegion);
  unsigned addset = btr & 0xF, datast = (btr >> 8) & 0xFF, busturn = (btr >> 16) & 0xF;
  ports[kFsmcNe4] = Port{addset + datast + 2 + busturn, addset + datast + 1 + busturn, true};
}

}  // namespace kestrel::sim::soc
