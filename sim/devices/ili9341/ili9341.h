// ILI9341 TFT controller with its 240 x 320 glass, as seen from the MCU's
// 8080-style parallel bus (the FSMC model calls write() for every 16-bit bus
// write, with D/C taken from the address line wired to the panel).
//
// What is modelled:
//  - the command/parameter state machine: a command byte (D/C low) selects
//    the register, following data words (D/C high) are its parameters, or
//    pixels for Memory Write (0x2C) and Write Memory Continue (0x3C);
//  - the frame memory (GRAM, 240 columns x 320 pages, 16 bits per pixel) and
//    the write pointer with its window auto-increment; Memory Access Control
//    (0x36) MY/MX/MV map the window's (column, page) to GRAM addresses as the
//    data sheet's address-control table gives it, BGR selects the colour
//    order towards the glass;
//  - Sleep In/Out, Display On/Off, Display Inversion, Software Reset, Pixel
//    Format Set, and the RESX pin (hardware reset, active low);
//  - the module's backlight switch (active low);
//  - all other registers of the controller's command set are accepted with
//    their parameters and recorded; commands outside the command set and
//    misuse (pixels without Memory Write, an incomplete address set, ...) are
//    reported through the Reporter.
//
// What the glass shows: the module's colour filter is BGR and its glass is
// mounted so that, with the source-shift (SS) bit that Display Function
// Control (0xB6) sets, scan mode "MY|MX" (MADCTL 0xC8) reads upright with its
// origin at the top-left corner of the portrait view. SS and GS (gate shift)
// of 0xB6 are honoured, so a firmware that programs them differently sees
// its picture mirrored, as on the real module.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/device.h"
#include "sim/base/pins.h"
#include "sim/base/report.h"
#include "sim/base/timing_check.h"

namespace kestrel::sim {

// One command on the LCD bus with its parameters; the pixels that followed a
// memory write are summarised as a run.
struct LcdTransaction {
  Cycles when = 0;               // board time of the command word
  std::uint8_t command = 0;      // command byte (0x00 for data with no command before it)
  bool orphan_data = false;      // data words that arrived with no command since reset
  std::vector<std::uint16_t> params;  // parameter words (not for memory writes)
  std::uint32_t pixels = 0;      // pixel words after 0x2C / 0x3C
  std::uint16_t first_pixel = 0;
  std::uint16_t last_pixel = 0;
  bool uniform = true;           // every pixel of the run had the same value
};

// "0x2A CASET 00 00 00 EF" / "0x2C RAMWR 76800 px of 0x0000" style text.
std::string format_lcd_transaction(const LcdTransaction& t);

// Data-sheet mnemonic of a command byte ("CASET"), or "" when it is not part
// of the controller's command set.
const char* ili9341_command_name(std::uint8_t command);

// One write cycle on the 8080 bus as the MCU's bus controller times it, in
// nanoseconds (the board derives it from the FSMC's programmed timing).
struct LcdWriteStrobe {
  double cycle_ns = 0;       // one write to the start of the next, back to back
  double wr_low_ns = 0;      // WRX low
  double wr_high_ns = 0;     // WRX high between two back-to-back writes
  double data_setup_ns = 0;  // data valid before WRX rises
  double data_hold_ns = 0;   // data held after WRX rises
  double cs_setup_ns = 0;    // CSX low before WRX falls
  bool operator==(const LcdWriteStrobe&) const = default;
};

class Ili9341 final : public ParallelBusDevice {
 public:
  // Data-sheet timing, checked when set_timing_checks() is given a checker.
  // Reset timing table (RESX): a low pulse of at least 10 us (tRW); commands
  // 5 ms after RESX rises, or 120 ms when the reset came in Sleep Out mode
  // (tRT), and Sleep Out not within 120 ms of it (the table's notes).
  static constexpr Cycles kResetPulseMin = cycles_from_us(10);
  static constexpr Cycles kResetToCommand = cycles_from_ms(5);
  static constexpr Cycles kResetInSleepOutToCommand = cycles_from_ms(120);
  // Sleep In / Sleep Out / Software Reset command descriptions: 5 ms before
  // the next command; 120 ms from Sleep Out to Sleep In, from Sleep In to
  // Sleep Out, and from a software reset to Sleep Out.
  static constexpr Cycles kCommandSettle = cycles_from_ms(5);
  static constexpr Cycles kSleepSettle = cycles_from_ms(120);
  // Parallel interface write timing (8080-I system, write cycle): twc 66 ns,
  // twrh 15 ns, twrl 15 ns, tdst 10 ns, tdht 10 ns, tcs (chip select set-up
  // before WRX falls) 15 ns minimum.
  static constexpr double kWriteCycleNs = 66, kWriteHighNs = 15, kWriteLowNs = 15, kDataSetupNs = 10,
                          kDataHoldNs = 10, kChipSelectSetupNs = 15;

  static constexpr unsigned kWidth = 240;   // GRAM columns, short side
  static constexpr unsigned kHeight = 320;  // GRAM pages, long side

  explicit Ili9341(Reporter& reporter);
  Ili9341(const Ili9341&) = delete;
  Ili9341& operator=(const Ili9341&) = delete;

  // One 16-bit bus write. dc=false: command (low 8 bits); dc=true: parameter
  // (low 8 bits) or pixel (all 16 bits).
  void write(bool dc, std::uint16_t value, Cycles now) {
    // A screen redraw is hundreds of thousands of these: a plain pixel in
    // memory-write mode, with nothing to log or check and inside the frame
    // memory, takes the short way.
    if (dc && col_ < run_end_) {
      gram_[run_at_] = value;
      run_at_ += col_step_;
      ++col_;
      return;
    }
    if (dc && plain_pixels_ && col_ < col_limit_ && page_ < page_limit_) {
      gram_[static_cast<std::size_t>(gram_origin_ + col_ * col_step_ + page_ * page_step_)] = value;
      advance_pointer();
      aim_run();
      return;
    }
    bus_cycle(dc, value, now);
  }
  void bus_write(bool dc, std::uint16_t value, Cycles now) override { write(dc, value, now); }
  // A bus read. The driver never reads the panel; reads are not modelled and
  // are reported. Returns 0.
  std::uint16_t read(bool dc, Cycles now);

  // RESX (PG11 on the board), active low: a low pulse of at least 10 us puts
  // the controller back into its power-on state (sleep in, display off,
  // MADCTL 0, pixel format 18 bpp, full window); the frame memory keeps its
  // contents, as on silicon. The module pulls RESX up, so only an MCU pin
  // driving low holds it low.
  PinNet& reset_pin() { return reset_net_; }
  // Backlight switch (PG6 on the board), active low: lit while the MCU
  // drives the pin low. Floating or high leaves the backlight dark.
  PinNet& backlight_pin() { return backlight_net_; }

  // 240 x 320 RGB565 (red in the top bits) of what a viewer sees on the
  // glass in portrait, row-major. A panel that is asleep, displaying off, or
  // unlit shows black.
  const std::vector<std::uint16_t>& glass() const;
  std::uint16_t pixel(unsigned x, unsigned y) const;
  void save_png(const std::string& path) const;

  // Raw frame memory in native address order (index page * 240 + column),
  // values as written by the MCU.
  const std::vector<std::uint16_t>& gram() const { return gram_; }

  // State read back for tests and reports.
  bool sleeping() const { return sleeping_; }
  bool display_on() const { return display_on_; }
  bool backlight_lit() const { return backlight_lit_; }
  bool in_reset() const { return reset_low_; }
  std::uint8_t madctl() const { return madctl_; }
  std::uint8_t pixel_format() const { return colmod_; }
  std::uint16_t column_start() const { return sc_; }
  std::uint16_t column_end() const { return ec_; }
  std::uint16_t page_start() const { return sp_; }
  std::uint16_t page_end() const { return ep_; }
  // Last parameters written to a register (empty when never written since
  // the last reset). Covers every command that takes parameters.
  const std::vector<std::uint8_t>& register_params(std::uint8_t command) const { return regs_[command]; }

  // Bus transaction log. Collecting is off by default (a run redraws the
  // screen many times); a sink, when set, receives each transaction once it
  // is complete (when the next command starts or on flush_log()).
  void enable_log(bool on) {
    flush_log();
    log_enabled_ = on;
  }
  const std::vector<LcdTransaction>& log() const { return log_; }
  void clear_log() {
    log_.clear();
    entry_open_ = false;
    update_plain_pixels();
  }
  void set_log_sink(std::function<void(const LcdTransaction&)> sink) { sink_ = std::move(sink); }
  void flush_log();

  // Checks the data-sheet timing above, reporting to `checks` (null: no
  // checks).
  void set_timing_checks(TimingChecks* checks);
  // The write cycle the bus gives from now on: the board tells it whenever
  // the bus controller's timing or clock changes. Until told, the write
  // cycle is not checked.
  void set_write_strobe(const LcdWriteStrobe& strobe);

 private:
  class Net : public PinNet {
   public:
    Net(Ili9341& owner, bool is_reset) : owner_(owner), is_reset_(is_reset) {}
    void mcu_drive_changed(PinDrive drive, Cycles now) override;
    bool level(Cycles now) const override;

   private:
    Ili9341& owner_;
    bool is_reset_;
    bool low_ = false;
    friend class Ili9341;
  };

  void bus_cycle(bool dc, std::uint16_t value, Cycles now);
  // Works out again what write() may take the short way for; called after
  // anything that changes the state it looks at.
  void update_plain_pixels();
  // Works out the run of plain pixels from the write pointer along its page
  // (run_end_, run_at_); called wherever the pointer moves other than by one
  // column within the run.
  void aim_run() {
    run_end_ = plain_pixels_ && page_ < page_limit_ ? std::min(ec_, col_limit_) : 0;
    run_at_ = gram_origin_ + col_ * col_step_ + page_ * page_step_;
  }
  // The frame-memory address of the write pointer for MADCTL (see store_pixel()).
  void set_address_control(std::uint8_t madctl);
  void power_on_state();
  void check_command_timing(std::uint8_t cmd, Cycles now);
  void check_write_strobe(Cycles now);
  void on_reset_level(bool low, Cycles now);
  void command(std::uint8_t cmd, Cycles now);
  void parameter(std::uint8_t value, Cycles now);
  void pixel_data(std::uint16_t value);
  void finish_command(Cycles now);
  void start_log_entry(std::uint8_t cmd, bool orphan, Cycles now);
  void store_pixel(std::uint16_t value);
  void advance_pointer() {
    // Column first; past the end column the pointer steps to the next page;
    // past the end page it returns to the window's start.
    if (col_ >= ec_) {
      col_ = sc_;
      if (page_ >= ep_)
        page_ = sp_;
      else
        ++page_;
    } else {
      ++col_;
    }
  }
  std::uint16_t to_glass_colour(std::uint16_t v) const;
  bool dark() const;
  std::uint16_t glass_at(unsigned x, unsigned y) const;
  LcdTransaction* open_entry();

  Reporter& reporter_;
  Net reset_net_;
  Net backlight_net_;

  std::vector<std::uint16_t> gram_;
  mutable std::vector<std::uint16_t> glass_;

  // Register state.
  bool sleeping_ = true;
  bool display_on_ = false;
  bool inverted_ = false;
  bool backlight_lit_ = false;
  bool reset_low_ = false;
  Cycles reset_fell_ = 0;
  std::uint8_t madctl_ = 0;
  std::uint8_t colmod_ = 0x66;
  std::uint8_t disctrl_shift_ = 0x82;  // 0xB6 second parameter (GS bit 6, SS bit 5)
  std::uint16_t sc_ = 0, ec_ = kWidth - 1, sp_ = 0, ep_ = kHeight - 1;
  std::array<std::vector<std::uint8_t>, 256> regs_;

  // Bus state machine.
  bool have_command_ = false;
  std::uint8_t cmd_ = 0;
  unsigned param_index_ = 0;
  std::array<std::uint8_t, 16> pending_{};  // parameters of the command in progress
  bool writing_memory_ = false;
  std::uint16_t col_ = 0, page_ = 0;        // write pointer in the window's frame
  // Address control: the pointer (col_, page_) lies in the frame memory when
  // col_ < col_limit_ and page_ < page_limit_, at gram_origin_ + col_ *
  // col_step_ + page_ * page_step_.
  std::uint16_t col_limit_ = kWidth, page_limit_ = kHeight;
  std::int32_t gram_origin_ = 0, col_step_ = 1, page_step_ = kWidth;
  // Writing memory at 16 bpp, out of reset, with no log entry open and no
  // write-cycle check due: a pixel is stored and nothing else.
  bool plain_pixels_ = false;
  // While col_ < run_end_ a pixel is plain, lies in the frame memory at
  // run_at_, and the pointer's next step is one column on (col_ < ec_).
  std::uint16_t run_end_ = 0;
  std::int32_t run_at_ = 0;

  // Log.
  bool log_enabled_ = false;
  bool entry_open_ = false;
  LcdTransaction entry_;
  std::vector<LcdTransaction> log_;
  std::function<void(const LcdTransaction&)> sink_;

  // Timing checks: the earliest board time of the next command, of Sleep
  // Out and of Sleep In, each with the event that set it.
  TimingChecks* timing_ = nullptr;
  std::optional<LcdWriteStrobe> strobe_;
  struct Wait {
    Cycles until = 0;
    Cycles since = 0;
    const char* after = "";
  };
  Wait next_command_, next_sleep_out_, next_sleep_in_;
  bool strobe_checked_ = false;  // strobe_ok_ holds the verdict on strobe_
  bool strobe_ok_ = true;
};

}  // namespace kestrel::sim
