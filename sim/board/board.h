// The Kestrel board: an STM32F103 with its peripherals, and which pin and
// bus reaches which device. This is the one place that knows the wiring:
//
//   PB5 / PB0 / PB1   red / green / blue LED, lit when low
//   PB6 / PB7         two-wire bus SCL / SDA, pulled up, MPU6050 at 0x68
//   PA9 / PA10        USART1 TX / RX to the debug console (115200 8N1)
//   PA4, SPI1         serial NOR flash chip select, SCK/MISO/MOSI
//   FSMC NE4, A23     ILI9341 panel chip select, data/command line
//   PG11 / PG6        ILI9341 reset / backlight (both active low)
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/base/clock.h"
#include "sim/base/report.h"
#include "sim/base/timing_check.h"
#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/elf_image.h"
#include "sim/devices/board_io/leds.h"
#include "sim/devices/board_io/serial_console.h"
#include "sim/devices/ili9341/ili9341.h"
#include "sim/devices/mpu6050/mpu6050.h"
#include "sim/devices/spi_flash/spi_flash.h"
#include "sim/devices/twowire/twowire_bus.h"
#include "sim/soc/peripherals.h"
#include "sim/world/motion_world.h"
#include "sim/world/scenario.h"

namespace kestrel::sim {

// How the sensor sits on the Kestrel board: turned half a turn about Z
// (board X = -sensor X, board Y = -sensor Y), which the firmware's
// orientation setting assumes.
world::Mat3 board_sensor_mounting();
// What a run without a scenario file gets: the board lies flat and still,
// its sensor mounted as on the board, no noise or bias. (Scenario{} keeps
// the identity mounting, which model tests build on.)
Scenario resting_board_scenario();

struct BoardOptions {
  Scenario scenario;        // motion, sensor set-up, faults, serial input
  std::string glyph_image;  // contents of the SPI flash; empty leaves it erased
  // Calls of pure delay loops are charged their cost instead of being
  // stepped through (see sim/cpu/pure_delay.h); the output is the same.
  bool skip_delay_loops = true;
  // What executes the instructions: our own core, or Unicorn for comparison.
  EngineKind engine = EngineKind::Own;
  // The Cortex-M3 cycle model with the core clock from the clock tree (see
  // sim/cpu/README.md); false: one cycle per instruction at a fixed 72 MHz,
  // which is all Unicorn does (a board on Unicorn always runs that way).
  bool cycle_model = true;
  // Data-sheet timing checks of the devices; unset takes the scenario's
  // `timing_checks`, else warn.
  std::optional<TimingMode> timing_checks;
};

// The write cycle that the FSMC's programmed timing gives the panel on
// NE4: BTR4 (BWTR4 when BCR4.EXTMOD is set) at HCLK. Mode 1/A/B writes
// (RM0008, "NOR Flash/PSRAM controller asynchronous transactions", the
// write-access figures): NE4 falls and ADDSET HCLK of address phase follow
// (the chip select's set-up before NWE falls), then NWE low for DATAST HCLK
// and high for one more HCLK while the data are still driven; back to back,
// NWE is high for that HCLK and the next ADDSET.
LcdWriteStrobe fsmc_lcd_write_strobe(const soc::Fsmc& fsmc, std::uint32_t hclk_hz);

enum class RunEnd {
  TimeLimit,     // the board time given was reached
  MainReturned,  // main() returned (the firmware's main_exit was entered)
  Fault,         // the firmware faulted, locked up or overflowed its stack
  Idle,          // the firmware waits for ever for something that cannot happen
  Breakpoint,    // a BKPT instruction
  Watchpoint,    // execution reached an address watched through cpu().watch()
  DataWatch,     // a data access touched a range watched through cpu().watch_data()
};

// The board's wires a trace can follow (USART1's transmit line is followed
// character by character instead: see Board::observe_serial).
enum class BoardSignal : std::uint8_t {
  Scl,           // PB6, the bus clock as resolved on the wire
  Sda,           // PB7, the bus data line, including the sensor's drive
  LedRed,        // PB5
  LedGreen,      // PB0
  LedBlue,       // PB1
  FlashCs,       // PA4
  LcdReset,      // PG11
  LcdBacklight,  // PG6
};
constexpr std::size_t kBoardSignals = 8;

class Board {
 public:
  Board(const ElfImage& image, BoardOptions options = {});
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on reset of everything on the board.
  void reset();
  // Runs until board time `until`, or until the firmware stops by itself.
  // When main returns, the board runs on (past `until` if need be) until
  // USART1 has sent its last character, for at most kSerialDrainLimit, so
  // that the console holds everything the firmware wrote.
  RunEnd run_until(Cycles until);
  RunEnd run_for(Cycles duration) { return run_until(clock_.now() + duration); }

  std::optional<int> main_result() const { return main_result_; }
  std::optional<Cycles> main_returned_at() const { return main_returned_at_; }
  // The data register and the shift register hold two characters: 16.7 ms
  // at 1200 baud, 174 us at the console's 115200.
  static constexpr Cycles kSerialDrainLimit = cycles_from_ms(20);
  std::string fault_report() const { return cpu_.fault_report(); }

  // Deepest stack use and peak heap use so far, measured on RAM painted at reset.
  std::uint32_t stack_high_water() const;
  std::uint32_t heap_high_water() const;
  std::uint32_t stack_size() const { return stack_top_ - stack_bottom_; }

  Clock& clock() { return clock_; }
  Reporter& reporter() { return reporter_; }
  // The devices' data-sheet timing checks (in mode off no device has them).
  TimingChecks& timing_checks() { return timing_; }
  CortexM3& cpu() { return cpu_; }
  const ElfImage& image() const { return image_; }
  soc::Stm32f103Peripherals& soc() { return soc_; }
  const MotionWorld& world() const { return world_; }
  // The scenario this run follows: the one it was built with plus every
  // input added since. A board built from it replays this run bit for bit.
  const Scenario& scenario() const { return options_.scenario; }

  // Inputs while the run goes on (front ends: a person at the live page).
  // Each takes effect at its own board time, which must not lie before the
  // board's present time, and is added to scenario(). They throw
  // std::invalid_argument for a time in the past or out of order.
  void add_motion(const MotionEntry& entry);
  // See MotionWorld::hand_turn; returns when the turn ends.
  Cycles hand_turn(Cycles at, double roll, double pitch, double yaw, double rate_dps);
  void add_tap(const Tap& tap);
  void add_serial_input(const SerialInput& input);
  // A fault reaches its device: the one way in, for the scenario's faults
  // (before the board runs) and for those a front end adds while it runs.
  // While it runs, a fault must strike at a time or transfer still to come,
  // so that the scenario it is added to replays the run; sensor_absent,
  // self_test_failure and flash_erased shape the board from power-on and
  // need a new board. Throws std::invalid_argument otherwise.
  void apply(const Fault& fault);
  TwoWireBus& sensor_bus() { return sensor_bus_; }
  Mpu6050& sensor() { return sensor_; }
  Ili9341& lcd() { return lcd_; }
  SpiFlash& glyph_flash() { return glyph_flash_; }
  SerialConsole& console() { return console_; }
  Led& led(unsigned index) { return leds_[index]; }  // 0 red, 1 green, 2 blue

  // Observers for traces of the wires. `observer` hears every change of a
  // signal's level on the wire, with its board time; it is told the present
  // levels at once. Nothing is observed (and nothing costs) without one.
  using LevelObserver = std::function<void(BoardSignal signal, bool level, Cycles at)>;
  void observe_levels(LevelObserver observer);
  // Each character USART1 put on PA9: its 8 data bits, the baud rate and the
  // time its stop bit ended (characters that never reach the pin are not told).
  using SerialObserver = std::function<void(std::uint8_t byte, std::uint32_t baud, Cycles end)>;
  void observe_serial(SerialObserver observer) { serial_observer_ = std::move(observer); }
  bool signal_level(BoardSignal signal) const;

  // Bytes arriving on PA10 from a host on the other end of the serial line
  // (a live connection, a test's sender): the first at board time `at` (or
  // as soon as the line is free, but never before now), the rest back to
  // back, one character time apart, as the scenario's serial input arrives.
  void send_serial(const std::vector<std::uint8_t>& bytes, Cycles at);
  // Bytes sent to PA10 that have not arrived yet.
  std::size_t serial_input_pending() const { return serial_sender_.pending(); }

 private:
  // Sits between a pin and what is wired to it, passing everything on, and
  // has the board look at the wire's level after each change of drive. The
  // pin carries it only while the levels are observed (observe_levels());
  // otherwise the pin talks to the wire directly.
  class Probe : public PinNet {
   public:
    Probe(Board& board, PinNet& wire, BoardSignal signal, soc::Gpio& port, std::uint8_t pin)
        : board_(board), wire_(wire), signal_(signal), port_(port), pin_(pin) {}
    void mcu_drive_changed(PinDrive drive, Cycles now) override {
      wire_.mcu_drive_changed(drive, now);
      board_.sample(signal_, now);
    }
    bool level(Cycles now) const override { return wire_.level(now); }
    bool level_follows_pin() const override { return wire_.level_follows_pin(); }
    // Puts the probe on its pin (true) or takes it off, leaving the wire.
    void insert(bool on) { port_.swap_net(pin_, on ? static_cast<PinNet&>(*this) : wire_); }

   private:
    Board& board_;
    PinNet& wire_;
    BoardSignal signal_;
    soc::Gpio& port_;
    std::uint8_t pin_;
  };

  // Bytes of the scenario's serial input arriving on PA10. The bytes of an
  // entry follow each other back to back, one character time apart at the
  // rate USART1 is set to when the previous one arrived (the other end is
  // taken to match it; 115200 8N1 while USART1 is not set up), and an entry
  // never starts before the previous one has finished.
  class SerialSender : public Timed {
   public:
    explicit SerialSender(Board& board) : board_(board) {}
    void load(const std::vector<SerialInput>& input);
    // One more entry, merged after every queued entry due no later than it.
    void add(const std::vector<std::uint8_t>& bytes, Cycles at);
    Cycles next_event() const override { return next_ < bytes_.size() ? due() : kNever; }
    void update(Cycles now) override;
    void reset();
    std::size_t pending() const { return bytes_.size() - next_; }

   private:
    struct Pending {
      Cycles earliest;  // the entry's time
      std::uint8_t byte;
    };
    // When bytes_[next_] has arrived (its stop bit ends).
    Cycles due() const { return std::max(bytes_[next_].earliest, line_free_); }
    Board& board_;
    std::vector<Pending> bytes_;
    std::size_t next_ = 0;
    Cycles line_free_ = 0;  // the earliest the next byte can have arrived
  };

  // The scenario's timed events: faults starting.
  class Timeline : public Timed {
   public:
    // An event goes after every event not later than it; its action is
    // called with its time.
    void insert(Cycles at, std::function<void(Cycles at)> action);
    Cycles next_event() const override { return next_ < events_.size() ? events_[next_].first : kNever; }
    void update(Cycles now) override;
    void reset() {
      next_ = 0;
      reschedule();
    }

   private:
    std::vector<std::pair<Cycles, std::function<void(Cycles)>>> events_;
    std::size_t next_ = 0;
  };

  void wire();
  void check_fault_time(const Fault& fault) const;
  void check_input_time(Cycles at, const char* what) const;
  // Wires `wire` to the pin and makes the probe that watches it as `signal`.
  void attach_signal(soc::Gpio& port, std::uint8_t pin, PinNet& wire, BoardSignal signal, Cycles now);
  // Tells the observer of any change of `signal` (for a bus line, of either line).
  void sample(BoardSignal signal, Cycles now);
  // Tells the observer of a change of this one signal at board time `at`.
  void tell_level(BoardSignal signal, Cycles at);
  void paint_ram();
  void transmit(std::uint8_t byte, std::uint32_t baud, Cycles at);
  void deliver_serial(std::uint8_t byte, Cycles now);
  // Tells the panel's timing checks the write cycle the FSMC gives now.
  void tell_lcd_strobe();
  RunEnd finish_serial_output();

  const ElfImage& image_;
  BoardOptions options_;
  Clock clock_;
  Reporter reporter_{clock_};
  TimingChecks timing_{options_.timing_checks.value_or(options_.scenario.timing_checks.value_or(TimingMode::Warn))};
  CortexM3 cpu_{clock_, reporter_, options_.engine};
  soc::Stm32f103Peripherals soc_{reporter_, cpu_.nvic()};
  MotionWorld world_;
  TwoWireBus sensor_bus_{reporter_};
  Mpu6050 sensor_;
  Ili9341 lcd_{reporter_};
  SpiFlash glyph_flash_{reporter_};
  SerialConsole console_{reporter_};
  Led leds_[3] = {Led("red"), Led("green"), Led("blue")};
  Timeline timeline_;
  SerialSender serial_sender_{*this};
  std::array<std::unique_ptr<Probe>, kBoardSignals> probes_;
  LevelObserver level_observer_;
  SerialObserver serial_observer_;
  std::array<signed char, kBoardSignals> observed_{};  // last level told: 0, 1, or -1 before any

  std::uint32_t main_exit_ = 0;
  std::uint32_t stack_bottom_ = 0, stack_top_ = 0, heap_start_ = 0, heap_limit_ = 0;
  std::optional<int> main_result_;
  std::optional<Cycles> main_returned_at_;
};

}  // namespace kestrel::sim
