#include "sim/soc/peripherals.h"

#include <stdexcept>
#include <string>

namespace kestrel::sim::soc {

Stm32f103Peripherals::Stm32f103Peripherals(Clock& clock, Reporter& reporter, IrqSink& irq)
    : rcc(clock, reporter),
      flash(clock, reporter, rcc),
      afio(reporter, rcc),
      usart1(kUsart1Slot, clock, reporter, rcc, irq),
      spi1(kSpi1Slot, clock, reporter, rcc, irq),
      fsmc(clock, reporter, rcc),
      fsmc_ne4(clock, reporter, fsmc) {
  for (char p = 'A'; p <= 'G'; ++p) {
    gpio_[p - 'A'] = std::make_unique<Gpio>(p, clock, reporter, rcc);
    rcc.attach_reset(Bus::APB2, apb2enr::iop(p), *gpio_[p - 'A']);
  }
  rcc.attach_reset(Bus::APB2, apb2enr::kAfio, afio);
  rcc.attach_reset(Bus::APB2, apb2enr::kUsart1, usart1);
  rcc.attach_reset(Bus::APB2, apb2enr::kSpi1, spi1);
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

void Stm32f103Peripherals::reset() {
  for (auto* d : devices()) d->reset();
}

}  // namespace kestrel::sim::soc
