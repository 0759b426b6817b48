#include "sim/board/board.h"

#include <algorithm>
#include <stdexcept>

#include "sim/base/duration.h"
#include "sim/cpu/pure_delay.h"

namespace kestrel::sim {

namespace {
// RAM that nothing has written yet holds this pattern (the simulator's
// choice: real SRAM powers up with arbitrary contents).
constexpr std::uint32_t kPaint = 0xA5A5A5A5;
// Character time of the console's nominal 115200 baud, 8N1 (10 bits).
constexpr Cycles kConsoleCharTime = 10 * kCoreHz / 115200;
}  // namespace

world::Mat3 board_sensor_mounting() {
  world::Mat3 m;
  m.m = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
  return m;
}

Scenario resting_board_scenario() {
  Scenario s;
  s.name = "resting board";
  s.sensor.mounting = board_sensor_mounting();
  return s;
}

LcdWriteStrobe fsmc_lcd_write_strobe(const soc::Fsmc& fsmc, std::uint32_t hclk_hz) {
  constexpr unsigned kRegion = soc::FsmcBank1Region4::kRegion;
  std::uint32_t t = (fsmc.bcr(kRegion) & soc::Fsmc::kExtmod) ? fsmc.bwtr(kRegion) : fsmc.btr(kRegion);
  double addset = t & 0xF, datast = (t >> 8) & 0xFF;
  double hclk_ns = hclk_hz ? 1e9 / hclk_hz : 0;
  LcdWriteStrobe s;
  s.cycle_ns = (addset + datast + 1) * hclk_ns;
  s.wr_low_ns = datast * hclk_ns;
  s.wr_high_ns = (addset + 1) * hclk_ns;
  s.data_setup_ns = datast * hclk_ns;
  s.data_hold_ns = hclk_ns;
  s.cs_setup_ns = addset * hclk_ns;
  return s;
}

Board::Board(const ElfImage& image, BoardOptions options)
    : image_(image),
      options_(std::move(options)),
      world_(options_.scenario),
      sensor_(world_, reporter_) {
  if (options_.engine == EngineKind::Unicorn) options_.cycle_model = false;
  cpu_.set_cycle_model(options_.cycle_model);
  cpu_.load(image_);
  cpu_.set_symbols(&image_);
  for (const auto& m : soc_.map()) cpu_.map_device(m.base, m.size, *m.device);
  cpu_.add_timed(timeline_);
  cpu_.add_timed(serial_sender_);
  cpu_.add_timed(sensor_bus_);

  if (auto s = image_.symbol("main_exit")) {
    main_exit_ = s->address;
    cpu_.watch(main_exit_);
  }
  auto sym = [&](const char* name) { return image_.symbol(name) ? image_.symbol(name)->address : 0u; };
  stack_bottom_ = sym("__stack_bottom");
  stack_top_ = sym("__stack_top");
  heap_start_ = sym("__heap_start");
  heap_limit_ = sym("__heap_limit");
  if (stack_bottom_) cpu_.set_stack_limit(stack_bottom_);
  if (options_.skip_delay_loops)
    for (std::uint32_t entry : find_pure_delays(image_)) cpu_.add_pure_delay(entry);

  const SensorSetup& part = options_.scenario.sensor;
  sensor_.set_present(part.present);
  if (part.accel_half_sensitivity) sensor_.set_factory_trim(Mpu6050FactoryTrim::half_sensitivity_part());
  if (!options_.glyph_image.empty()) glyph_flash_.load_image(options_.glyph_image);
  serial_sender_.load(options_.scenario.serial_input);
  // apply() records each fault in the scenario again.
  std::vector<Fault> faults = std::move(options_.scenario.faults);
  options_.scenario.faults.clear();
  for (const Fault& f : faults) apply(f);

  wire();
  reset();
}

void Board::apply(const Fault& f) {
  check_fault_time(f);
  switch (f.kind) {
    case Fault::Kind::SensorAbsent:
      sensor_.set_present(false);
      break;
    case Fault::Kind::NackAddress:
      sensor_.nack_address_on_transfer(f.transfer);
      break;
    case Fault::Kind::NackData:
      sensor_.nack_data_on_transfer(f.transfer, f.byte);
      break;
    case Fault::Kind::SdaStuckLow:
      if (f.transfer)
        sensor_bus_.hold_sda_low_at(BusPhase{Mpu6050::kAddress, f.transfer, f.byte, f.bit}, f.duration);
      else
        sensor_bus_.hold_sda_low_between(f.at, f.until);
      break;
    case Fault::Kind::SelfTestFailure:
      sensor_.fail_self_test(f.gyro, f.accel);
      break;
    case Fault::Kind::FifoCorruption:
      sensor_.corrupt_fifo(Mpu6050FifoCorruption{f.at, f.until, f.byte, f.mask});
      break;
    case Fault::Kind::FlashErased:
      glyph_flash_.set_erased(true);
      break;
    case Fault::Kind::FlashDead:
      timeline_.insert(f.at, [this](Cycles at) { soc_.spi1.set_dead(true, at); });
      break;
  }
  options_.scenario.faults.push_back(f);
}

void Board::check_fault_time(const Fault& f) const {
  if (clock_.now() == 0) return;  // nothing has run yet
  auto check_transfer = [&](std::uint64_t transfers_so_far) {
    if (f.transfer <= transfers_so_far)
      throw std::invalid_argument("transfer " + std::to_string(f.transfer) + " to the sensor has begun already");
  };
  switch (f.kind) {
    case Fault::Kind::SensorAbsent:
    case Fault::Kind::SelfTestFailure:
    case Fault::Kind::FlashErased:
      throw std::invalid_argument("this fault shapes the board from power-on: it takes a new board");
    case Fault::Kind::NackAddress:
    case Fault::Kind::NackData:
      check_transfer(sensor_.transfers());
      break;
    case Fault::Kind::SdaStuckLow:
      if (f.transfer)
        check_transfer(sensor_bus_.transfers(Mpu6050::kAddress));
      else
        check_input_time(f.at, "a fault");
      break;
    case Fault::Kind::FifoCorruption:
    case Fault::Kind::FlashDead:
      check_input_time(f.at, "a fault");
      break;
  }
}

void Board::check_input_time(Cycles at, const char* what) const {
  if (at < clock_.now())
    throw std::invalid_argument(std::string(what) + " at " + format_time(at) + " lies before the board's present time " +
                                format_time(clock_.now()));
}

void Board::add_motion(const MotionEntry& entry) {
  check_input_time(entry.at, "a motion entry");
  // The turn into a keyframe starts where the motion so far ends.
  if (entry.kind == MotionEntry::Kind::Keyframe) check_input_time(world_.motion_end(), "the turn into this keyframe");
  world_.add_motion(entry);
  options_.scenario.motion.push_back(entry);
}

Cycles Board::hand_turn(Cycles at, double roll, double pitch, double yaw, double rate_dps) {
  check_input_time(at, "a turn");
  std::size_t before = world_.motion().size();
  Cycles end = world_.hand_turn(at, roll, pitch, yaw, rate_dps);
  const auto& motion = world_.motion();
  options_.scenario.motion.insert(options_.scenario.motion.end(), motion.begin() + before, motion.end());
  return end;
}

void Board::add_tap(const Tap& tap) {
  check_input_time(tap.at, "a tap");
  world_.add_tap(tap);
  options_.scenario.taps.push_back(tap);
}

void Board::add_serial_input(const SerialInput& input) {
  check_input_time(input.at, "serial input");
  serial_sender_.add(input.bytes, input.at);
  options_.scenario.serial_input.push_back(input);
}

void Board::wire() {
  // The core's timing: HCLK from the clock tree, flash wait states from
  // FLASH_ACR, device accesses through the bus they sit on.
  soc_.rcc.set_core_follows_hclk(options_.cycle_model);
  soc_.rcc.add_clock_listener([this] {
    cpu_.set_hclk(soc_.rcc.hclk_hz());
    tell_lcd_strobe();
  });
  soc_.flash.set_change_listener([this] { cpu_.set_flash_access(soc_.flash.latency(), soc_.flash.prefetch_enabled()); });
  soc_.fsmc.add_change_listener([this] { tell_lcd_strobe(); });
  cpu_.set_bus_timing(&soc_);
  const Cycles now = clock_.now();
  soc::Gpio& a = soc_.gpio('A');
  soc::Gpio& b = soc_.gpio('B');
  soc::Gpio& g = soc_.gpio('G');

  attach_signal(b, 5, leds_[0], BoardSignal::LedRed, now);
  attach_signal(b, 0, leds_[1], BoardSignal::LedGreen, now);
  attach_signal(b, 1, leds_[2], BoardSignal::LedBlue, now);

  attach_signal(b, 6, sensor_bus_.scl(), BoardSignal::Scl, now);
  attach_signal(b, 7, sensor_bus_.sda(), BoardSignal::Sda, now);
  // An absent sensor stays on the bus and answers nothing (Mpu6050::set_present).
  sensor_bus_.attach(sensor_);
  // A trace hears of SDA held low by a fault when it happens, rather than
  // at the next edge the microcontroller makes.
  sensor_bus_.on_fault_edge([this](Cycles at) {
    if (!level_observer_) return;
    // An edge found late: SCL has not moved since (the bus would have seen it then).
    if (at < clock_.now())
      tell_level(BoardSignal::Sda, at);
    else
      sample(BoardSignal::Sda, at);
  });

  soc_.usart1.on_transmit = [this](std::uint8_t byte, std::uint32_t baud, Cycles at) { transmit(byte, baud, at); };

  attach_signal(a, 4, glyph_flash_.chip_select(), BoardSignal::FlashCs, now);
  soc_.spi1.exchange = [this](std::uint8_t mosi, Cycles at) { return glyph_flash_.exchange(mosi, at); };

  soc_.fsmc_ne4.attach(&lcd_);

  if (timing_.mode() != TimingMode::Off) {
    sensor_bus_.set_timing_checks(&timing_);
    sensor_.set_timing_checks(&timing_);
    lcd_.set_timing_checks(&timing_);
    tell_lcd_strobe();
    glyph_flash_.set_timing_checks(&timing_, [this] { return soc_.spi1.format().sck_hz; });
    console_.set_timing_checks(&timing_);
  }
  attach_signal(g, 11, lcd_.reset_pin(), BoardSignal::LcdReset, now);
  attach_signal(g, 6, lcd_.backlight_pin(), BoardSignal::LcdBacklight, now);
}

void Board::tell_lcd_strobe() {
  if (timing_.mode() != TimingMode::Off) lcd_.set_write_strobe(fsmc_lcd_write_strobe(soc_.fsmc, soc_.rcc.hclk_hz()));
}

void Board::attach_signal(soc::Gpio& port, std::uint8_t pin, PinNet& wire, BoardSignal signal, Cycles now) {
  probes_[static_cast<std::size_t>(signal)] = std::make_unique<Probe>(*this, wire, signal, port, pin);
  port.attach(pin, &wire, now);
}

bool Board::signal_level(BoardSignal signal) const {
  return probes_[static_cast<std::size_t>(signal)]->level(clock_.now());
}

void Board::observe_levels(LevelObserver observer) {
  level_observer_ = std::move(observer);
  observed_.fill(-1);
  for (auto& p : probes_) p->insert(static_cast<bool>(level_observer_));
  if (!level_observer_) return;
  for (std::size_t i = 0; i < kBoardSignals; ++i) sample(static_cast<BoardSignal>(i), clock_.now());
}

void Board::tell_level(BoardSignal signal, Cycles at) {
  auto i = static_cast<std::size_t>(signal);
  bool level = probes_[i]->level(at);
  if (observed_[i] == static_cast<signed char>(level)) return;
  observed_[i] = static_cast<signed char>(level);
  level_observer_(signal, level, at);
}

void Board::sample(BoardSignal signal, Cycles now) {
  if (signal == BoardSignal::Scl || signal == BoardSignal::Sda) {
    // An edge of either line may move the other: the sensor drives SDA in
    // answer to SCL edges (acknowledges, the bits it sends).
    tell_level(BoardSignal::Scl, now);
    tell_level(BoardSignal::Sda, now);
  } else {
    tell_level(signal, now);
  }
}

void Board::transmit(std::uint8_t byte, std::uint32_t baud, Cycles at) {
  // The character reaches the line only through PA9 as an alternate-function output.
  soc::PinConfig tx = soc_.gpio('A').config(9);
  if (!tx.is_alternate()) {
    reporter_.report("board", "pa9", std::string("USART1 transmits but PA9 is ") + soc::to_string(tx.mode) +
                                         ", not an alternate-function output: the console receives nothing");
    return;
  }
  if (serial_observer_) serial_observer_(byte, baud, at);
  console_.receive(byte, baud, at);
}

void Board::deliver_serial(std::uint8_t byte, Cycles now) {
  soc::PinConfig rx = soc_.gpio('A').config(10);
  if (rx.is_output())
    reporter_.report("board", "pa10", "a byte arrives on PA10, but the pin is an output: USART1 cannot see it");
  else
    soc_.usart1.receive(byte, now);
}

void Board::send_serial(const std::vector<std::uint8_t>& bytes, Cycles at) {
  serial_sender_.add(bytes, std::max(at, clock_.now()));
}

void Board::SerialSender::load(const std::vector<SerialInput>& input) {
  std::vector<SerialInput> entries = input;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  for (const auto& in : entries)
    for (std::uint8_t b : in.bytes) bytes_.push_back({in.at, b});
  reset();
}

void Board::SerialSender::add(const std::vector<std::uint8_t>& bytes, Cycles at) {
  // Inserting after every entry due no later than `at` keeps each entry whole.
  auto pos = std::upper_bound(bytes_.begin() + static_cast<std::ptrdiff_t>(next_), bytes_.end(), at,
                              [](Cycles t, const Pending& p) { return t < p.earliest; });
  std::vector<Pending> entry;
  for (std::uint8_t b : bytes) entry.push_back({at, b});
  bytes_.insert(pos, entry.begin(), entry.end());
  reschedule();
}

void Board::SerialSender::reset() {
  next_ = 0;
  line_free_ = 0;
  reschedule();
}

void Board::SerialSender::update(Cycles now) {
  while (next_ < bytes_.size() && due() <= now) {
    Cycles arrived = due();
    // The USART takes the byte when the board gets to it (at or after it arrived).
    board_.deliver_serial(bytes_[next_++].byte, now);
    Cycles frame = board_.soc_.usart1.char_time();
    line_free_ = arrived + (frame ? frame : kConsoleCharTime);
  }
}

void Board::Timeline::insert(Cycles at, std::function<void(Cycles)> action) {
  auto pos = std::upper_bound(events_.begin() + static_cast<std::ptrdiff_t>(next_), events_.end(), at,
                              [](Cycles t, const auto& e) { return t < e.first; });
  events_.insert(pos, {at, std::move(action)});
  reschedule();
}

void Board::Timeline::update(Cycles now) {
  while (next_ < events_.size() && events_[next_].first <= now) events_[next_++].second(now);
}

void Board::paint_ram() {
  auto paint = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t a = from; a + 4 <= to; a += 4) cpu_.write32(a, kPaint);
  };
  if (stack_bottom_ && stack_top_ > stack_bottom_) paint(stack_bottom_, stack_top_);
  if (heap_start_ && heap_limit_ > heap_start_) paint(heap_start_, heap_limit_);
}

void Board::reset() {
  soc_.reset(clock_.now());
  cpu_.set_hclk(soc_.rcc.hclk_hz());
  tell_lcd_strobe();
  paint_ram();
  cpu_.reset();
  timeline_.reset();
  serial_sender_.reset();
  main_result_.reset();
  main_returned_at_.reset();
}

RunEnd Board::run_until(Cycles until) {
  if (main_result_) return RunEnd::MainReturned;
  for (;;) {
    StopReason why = cpu_.run_until(until);
    switch (why) {
      case StopReason::TimeLimit:
        return RunEnd::TimeLimit;
      case StopReason::Watchpoint:
        if (cpu_.watch_hit() == main_exit_ && main_exit_) {
          main_result_ = int(cpu_.reg(0));
          main_returned_at_ = clock_.now();
          return finish_serial_output();
        }
        return RunEnd::Watchpoint;
      case StopReason::DataWatch:
        return RunEnd::DataWatch;
      case StopReason::Fault:
        return RunEnd::Fault;
      case StopReason::Idle:
        return RunEnd::Idle;
      case StopReason::Breakpoint:
        return RunEnd::Breakpoint;
      case StopReason::Reset:
        // SYSRESETREQ resets the microcontroller, not the devices on the board.
        soc_.reset(clock_.now());
        cpu_.reset();
        continue;
    }
  }
}

RunEnd Board::finish_serial_output() {
  // The last character fputc() handed over is usually still in the shift
  // register. The core stays in main_exit's endless loop meanwhile (interrupts
  // still run), as it would on the chip.
  Cycles limit = clock_.now() + kSerialDrainLimit;
  RunEnd end = RunEnd::MainReturned;
  cpu_.unwatch(main_exit_);
  while (soc_.usart1.transmitting() && clock_.now() < limit) {
    StopReason why = cpu_.run_until(std::min(limit, soc_.usart1.next_event()));
    if (why == StopReason::Fault) end = RunEnd::Fault;
    if (why != StopReason::TimeLimit) break;
  }
  cpu_.watch(main_exit_);
  return end;
}

std::uint32_t Board::stack_high_water() const {
  if (!stack_bottom_) return 0;
  std::uint32_t a = stack_bottom_;
  while (a < stack_top_ && cpu_.read32(a) == kPaint) a += 4;
  return stack_top_ - a;
}

std::uint32_t Board::heap_high_water() const {
  if (!heap_start_) return 0;
  std::uint32_t a = heap_limit_;
  while (a > heap_start_ && cpu_.read32(a - 4) == kPaint) a -= 4;
  return a - heap_start_;
}

}  // namespace kestrel::sim
