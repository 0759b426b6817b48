#include "sim/devices/ili9341/ili9341.h"

#include <cstdio>
#include <stdexcept>

#include "sim/base/duration.h"
#include "sim/devices/ili9341/png.h"

namespace kestrel::sim {
namespace {

constexpr const char* kSource = "ILI9341";

// MADCTL bits (data sheet names).
constexpr std::uint8_t kMY = 0x80;
constexpr std::uint8_t kMX = 0x40;
constexpr std::uint8_t kMV = 0x20;
constexpr std::uint8_t kBGR = 0x08;

// Display Function Control (0xB6) second parameter.
constexpr std::uint8_t kGS = 0x40;
constexpr std::uint8_t kSS = 0x20;

// Reset pulse: the data sheet asks for RESX low for at least 10 us
// (Ili9341::kResetPulseMin); shorter pulses are treated as noise and ignored
// (the data sheet only guarantees rejection below 5 us; between 5 and 10 us
// real parts may or may not reset, we choose not to).

enum class Kind : std::uint8_t {
  Unknown,      // not in the controller's command set
  Modelled,     // has an effect on the model
  Accepted,     // recorded; no visible effect in this model (power, gamma, timing)
  NotModelled,  // a real effect that this model does not reproduce
  Read,         // a read command: its answer comes through bus reads
};

struct CommandInfo {
  const char* name = "";
  Kind kind = Kind::Unknown;
  int params = 0;  // parameter words the command takes (-1: a stream)
};

struct CommandTable {
  std::array<CommandInfo, 256> at{};
  constexpr CommandTable() {
    auto set = [this](unsigned c, const char* n, Kind k, int p) { at[c] = CommandInfo{n, k, p}; };
    set(0x00, "NOP", Kind::Modelled, 0);
    set(0x01, "SWRESET", Kind::Modelled, 0);
    set(0x04, "RDDIDIF", Kind::Read, 0);
    set(0x09, "RDDST", Kind::Read, 0);
    set(0x0A, "RDDPM", Kind::Read, 0);
    set(0x0B, "RDDMADCTL", Kind::Read, 0);
    set(0x0C, "RDDCOLMOD", Kind::Read, 0);
    set(0x0D, "RDDIM", Kind::Read, 0);
    set(0x0E, "RDDSM", Kind::Read, 0);
    set(0x0F, "RDDSDR", Kind::Read, 0);
    set(0x10, "SLPIN", Kind::Modelled, 0);
    set(0x11, "SLPOUT", Kind::Modelled, 0);
    set(0x12, "PTLON", Kind::NotModelled, 0);
    set(0x13, "NORON", Kind::Accepted, 0);
    set(0x20, "INVOFF", Kind::Modelled, 0);
    set(0x21, "INVON", Kind::Modelled, 0);
    set(0x26, "GAMSET", Kind::Accepted, 1);
    set(0x28, "DISPOFF", Kind::Modelled, 0);
    set(0x29, "DISPON", Kind::Modelled, 0);
    set(0x2A, "CASET", Kind::Modelled, 4);
    set(0x2B, "PASET", Kind::Modelled, 4);
    set(0x2C, "RAMWR", Kind::Modelled, -1);
    set(0x2D, "RGBSET", Kind::NotModelled, 128);
    set(0x2E, "RAMRD", Kind::Read, 0);
    set(0x30, "PTLAR", Kind::NotModelled, 4);
    set(0x33, "VSCRDEF", Kind::NotModelled, 6);
    set(0x34, "TEOFF", Kind::Accepted, 0);
    set(0x35, "TEON", Kind::Accepted, 1);
    set(0x36, "MADCTL", Kind::Modelled, 1);
    set(0x37, "VSCRSADD", Kind::NotModelled, 2);
    set(0x38, "IDMOFF", Kind::Accepted, 0);
    set(0x39, "IDMON", Kind::NotModelled, 0);
    set(0x3A, "PIXSET", Kind::Modelled, 1);
    set(0x3C, "RAMWRC", Kind::Modelled, -1);
    set(0x3E, "RAMRDC", Kind::Read, 0);
    set(0x44, "STE", Kind::Accepted, 2);
    set(0x45, "GSCAN", Kind::Read, 0);
    set(0x51, "WRDISBV", Kind::Accepted, 1);
    set(0x52, "RDDISBV", Kind::Read, 0);
    set(0x53, "WRCTRLD", Kind::Accepted, 1);
    set(0x54, "RDCTRLD", Kind::Read, 0);
    set(0x55, "WRCABC", Kind::Accepted, 1);
    set(0x56, "RDCABC", Kind::Read, 0);
    set(0x5E, "WRCABCMB", Kind::Accepted, 1);
    set(0x5F, "RDCABCMB", Kind::Read, 0);
    set(0xB0, "IFMODE", Kind::Accepted, 1);
    set(0xB1, "FRMCTR1", Kind::Accepted, 2);
    set(0xB2, "FRMCTR2", Kind::Accepted, 2);
    set(0xB3, "FRMCTR3", Kind::Accepted, 2);
    set(0xB4, "INVTR", Kind::Accepted, 1);
    set(0xB5, "PRCTR", Kind::Accepted, 4);
    set(0xB6, "DISCTRL", Kind::Modelled, 4);
    set(0xB7, "ETMOD", Kind::Accepted, 1);
    set(0xB8, "BLCTRL1", Kind::Accepted, 1);
    set(0xB9, "BLCTRL2", Kind::Accepted, 1);
    set(0xBA, "BLCTRL3", Kind::Accepted, 1);
    set(0xBB, "BLCTRL4", Kind::Accepted, 1);
    set(0xBC, "BLCTRL5", Kind::Accepted, 1);
    set(0xBE, "BLCTRL7", Kind::Accepted, 1);
    set(0xBF, "BLCTRL8", Kind::Accepted, 1);
    set(0xC0, "PWCTR1", Kind::Accepted, 1);
    set(0xC1, "PWCTR2", Kind::Accepted, 1);
    set(0xC5, "VMCTR1", Kind::Accepted, 2);
    set(0xC7, "VMCTR2", Kind::Accepted, 1);
    set(0xCB, "PWCTRA", Kind::Accepted, 5);
    set(0xCF, "PWCTRB", Kind::Accepted, 3);
    set(0xD0, "NVMWR", Kind::NotModelled, 1);
    set(0xD1, "NVMPKEY", Kind::NotModelled, 3);
    set(0xD2, "RDNVM", Kind::Read, 0);
    set(0xD3, "RDID4", Kind::Read, 0);
    set(0xDA, "RDID1", Kind::Read, 0);
    set(0xDB, "RDID2", Kind::Read, 0);
    set(0xDC, "RDID3", Kind::Read, 0);
    set(0xE0, "PGAMCTRL", Kind::Accepted, 15);
    set(0xE1, "NGAMCTRL", Kind::Accepted, 15);
    set(0xE2, "DGAMCTRL1", Kind::Accepted, 16);
    set(0xE3, "DGAMCTRL2", Kind::Accepted, 64);
    set(0xE8, "DTCA", Kind::Accepted, 3);
    set(0xEA, "DTCB", Kind::Accepted, 2);
    set(0xED, "PWONSEQ", Kind::Accepted, 4);
    set(0xF2, "EN3G", Kind::Accepted, 1);
    set(0xF6, "IFCTL", Kind::Accepted, 3);
    set(0xF7, "PUMPRC", Kind::Accepted, 1);
  }
};

constexpr CommandTable kCommands{};

std::uint16_t swap_red_blue(std::uint16_t v) {
  return static_cast<std::uint16_t>(((v & 0x1F) << 11) | (v & 0x07E0) | (v >> 11));
}

}  // namespace

const char* ili9341_command_name(std::uint8_t command) { return kCommands.at[command].name; }

std::string format_lcd_transaction(const LcdTransaction& t) {
  char buf[64];
  std::string s;
  if (t.orphan_data) {
    s = "data without command:";
  } else {
    std::snprintf(buf, sizeof buf, "0x%02X", t.command);
    s = buf;
    const char* name = ili9341_command_name(t.command);
    s += ' ';
    s += *name ? name : "?";
  }
  for (auto p : t.params) {
    std::snprintf(buf, sizeof buf, p > 0xFF ? " %04X" : " %02X", p);
    s += buf;
  }
  if (t.pixels > 0) {
    if (t.uniform)
      std::snprintf(buf, sizeof buf, " %u px of 0x%04X", static_cast<unsigned>(t.pixels), t.first_pixel);
    else
      std::snprintf(buf, sizeof buf, " %u px, 0x%04X .. 0x%04X", static_cast<unsigned>(t.pixels), t.first_pixel,
                    t.last_pixel);
    s += buf;
  }
  return s;
}

void Ili9341::Net::mcu_drive_changed(PinDrive drive, Cycles now) {
  // Only an MCU output driving low pulls the line down: the module holds
  // RESX and the backlight switch up when the pin floats.
  bool low = drive == PinDrive::Low;
  if (low == low_) return;
  low_ = low;
  if (is_reset_)
    owner_.on_reset_level(low, now);
  else
    owner_.backlight_lit_ = low;
}

bool Ili9341::Net::level(Cycles) const { return !low_; }

Ili9341::Ili9341(Reporter& reporter)
    : reporter_(reporter),
      reset_net_(*this, true),
      backlight_net_(*this, false),
      gram_(kWidth * kHeight, 0),
      glass_(kWidth * kHeight, 0) {
  // Frame memory content after power-on is undefined on silicon; black here.
  power_on_state();
}

void Ili9341::power_on_state() {
  sleeping_ = true;
  display_on_ = false;
  inverted_ = false;
  set_address_control(0);
  colmod_ = 0x66;
  disctrl_shift_ = 0x82;
  sc_ = 0;
  ec_ = kWidth - 1;
  sp_ = 0;
  ep_ = kHeight - 1;
  for (auto& r : regs_) r.clear();
  have_command_ = false;
  writing_memory_ = false;
  param_index_ = 0;
  col_ = 0;
  page_ = 0;
  update_plain_pixels();
}

void Ili9341::update_plain_pixels() {
  bool strobe_check_due = timing_ && strobe_ && !(strobe_checked_ && strobe_ok_);
  plain_pixels_ = writing_memory_ && !reset_low_ && (colmod_ & 0x0F) == 0x05 && !entry_open_ && !strobe_check_due;
  aim_run();
}

void Ili9341::set_address_control(std::uint8_t madctl) {
  madctl_ = madctl;
  // MV exchanges the counters (the column counter then walks physical rows),
  // MX mirrors physical columns, MY physical rows.
  const bool mv = madctl & kMV;
  constexpr std::int32_t w = kWidth, h = kHeight;
  const std::int32_t col_dir = (madctl & kMX) ? -1 : 1, row_dir = (madctl & kMY) ? -w : w;
  gram_origin_ = ((madctl & kMY) ? (h - 1) * w : 0) + ((madctl & kMX) ? w - 1 : 0);
  col_step_ = mv ? row_dir : col_dir;
  page_step_ = mv ? col_dir : row_dir;
  col_limit_ = mv ? kHeight : kWidth;
  page_limit_ = mv ? kWidth : kHeight;
}

void Ili9341::on_reset_level(bool low, Cycles now) {
  if (low) {
    reset_low_ = true;
    reset_fell_ = now;
    update_plain_pixels();
    return;
  }
  reset_low_ = false;
  update_plain_pixels();
  Cycles width = now - reset_fell_;
  if (timing_ && width < kResetPulseMin)
    timing_->violation(kSource, "tRW (RESX low)", format_ns(ns_from_cycles(width)),
                       ">= " + format_ns(ns_from_cycles(kResetPulseMin)), now);
  if (width >= kResetPulseMin) {
    bool was_awake = !sleeping_;
    finish_command(now);
    power_on_state();
    if (timing_) {
      next_command_ = {now + (was_awake ? kResetInSleepOutToCommand : kResetToCommand), now,
                       was_awake ? "reset in Sleep Out mode (tRT)" : "reset (tRT)"};
      next_sleep_out_ = {now + kSleepSettle, now, "reset"};
    }
  } else {
    reporter_.report(kSource, "short-reset",
                     "RESX low pulse of " + std::to_string(width) +
                         " cycles is shorter than the 10 us the controller needs; ignored");
  }
}

void Ili9341::set_timing_checks(TimingChecks* checks) {
  timing_ = checks;
  strobe_checked_ = false;
  update_plain_pixels();
}

void Ili9341::set_write_strobe(const LcdWriteStrobe& strobe) {
  if (strobe_ == strobe) return;
  strobe_ = strobe;
  strobe_checked_ = false;
  update_plain_pixels();
}

void Ili9341::check_write_strobe(Cycles now) {
  const LcdWriteStrobe& s = *strobe_;
  strobe_checked_ = true;
  strobe_ok_ = true;
  auto at_least = [&](const char* rule, double ns, double min_ns) {
    if (ns >= min_ns) return;
    strobe_ok_ = false;
    timing_->violation(kSource, rule, format_ns(ns), ">= " + format_ns(min_ns), now, "from the FSMC's programmed timing");
  };
  at_least("twc (write cycle)", s.cycle_ns, kWriteCycleNs);
  at_least("twrl (WRX low)", s.wr_low_ns, kWriteLowNs);
  at_least("twrh (WRX high)", s.wr_high_ns, kWriteHighNs);
  at_least("tdst (data set-up)", s.data_setup_ns, kDataSetupNs);
  at_least("tdht (data hold)", s.data_hold_ns, kDataHoldNs);
  at_least("tcs (chip select set-up)", s.cs_setup_ns, kChipSelectSetupNs);
}

void Ili9341::check_command_timing(std::uint8_t cmd, Cycles now) {
  auto check = [&](const Wait& w, const char* rule) {
    if (now >= w.until) return;
    timing_->violation(kSource, rule,
                       std::string(ili9341_command_name(cmd)[0] ? ili9341_command_name(cmd) : "command") + " " +
                           hex(cmd, 2) + " " + format_ns(ns_from_cycles(now - w.since)) + " after " + w.after,
                       ">= " + format_ns(ns_from_cycles(w.until - w.since)), now);
  };
  check(next_command_, "command too soon");
  if (cmd == 0x11) check(next_sleep_out_, "Sleep Out too soon");
  if (cmd == 0x10) check(next_sleep_in_, "Sleep In too soon");
  switch (cmd) {
    case 0x01:
      next_command_ = {now + kCommandSettle, now, "Software Reset"};
      next_sleep_out_ = {now + kSleepSettle, now, "Software Reset"};
      break;
    case 0x10:
      next_command_ = {now + kCommandSettle, now, "Sleep In"};
      next_sleep_out_ = {now + kSleepSettle, now, "Sleep In"};
      break;
    case 0x11:
      next_command_ = {now + kCommandSettle, now, "Sleep Out"};
      next_sleep_in_ = {now + kSleepSettle, now, "Sleep Out"};
      break;
    default:
      break;
  }
}

void Ili9341::bus_cycle(bool dc, std::uint16_t value, Cycles now) {
  // The verdict on the bus timing is kept until it changes; a bad one
  // counts every write.
  if (timing_ && strobe_ && !(strobe_checked_ && strobe_ok_)) check_write_strobe(now);
  if (reset_low_) {
    reporter_.report(kSource, "write-in-reset",
                     std::string("bus write while RESX is held low (") + (dc ? "data " : "command ") +
                         hex(value, 4) + "); the controller ignores it");
    return;
  }
  if (!dc) {
    command(static_cast<std::uint8_t>(value), now);
  } else if (writing_memory_) {
    pixel_data(value);
  } else {
    parameter(static_cast<std::uint8_t>(value), now);
    if (value > 0xFF)
      reporter_.report(kSource, "param-high-bits",
                       "parameter " + hex(value, 4) + " has bits set above D7; the controller reads only D7..D0");
  }
  update_plain_pixels();
}

std::uint16_t Ili9341::read(bool dc, Cycles) {
  reporter_.report(kSource, "read",
                   std::string("bus read (") + (dc ? "data" : "status") + ") from the panel is not modelled; returns 0");
  return 0;
}

void Ili9341::start_log_entry(std::uint8_t cmd, bool orphan, Cycles now) {
  if (!log_enabled_ && !sink_) return;
  entry_ = LcdTransaction{};
  entry_.when = now;
  entry_.command = cmd;
  entry_.orphan_data = orphan;
  entry_open_ = true;
  if (log_enabled_) log_.push_back(std::move(entry_));
}

LcdTransaction* Ili9341::open_entry() {
  if (!entry_open_) return nullptr;
  return log_enabled_ ? &log_.back() : &entry_;
}

void Ili9341::flush_log() {
  LcdTransaction* e = open_entry();
  if (!e) return;
  entry_open_ = false;
  update_plain_pixels();
  if (sink_) sink_(*e);
}

void Ili9341::finish_command(Cycles) {
  if (!have_command_) return;
  const auto& info = kCommands.at[cmd_];
  if ((cmd_ == 0x2A || cmd_ == 0x2B) && param_index_ < 4) {
    reporter_.report(kSource, std::string("incomplete-") + info.name,
                     std::string(info.name) + " ended after " + std::to_string(param_index_) +
                         " of 4 parameters; the address range is unchanged");
  }
  have_command_ = false;
  writing_memory_ = false;
}

void Ili9341::command(std::uint8_t cmd, Cycles now) {
  finish_command(now);
  flush_log();
  start_log_entry(cmd, false, now);

  const auto& info = kCommands.at[cmd];
  if (timing_) check_command_timing(cmd, now);

  have_command_ = true;
  cmd_ = cmd;
  param_index_ = 0;

  switch (info.kind) {
    case Kind::Unknown:
      reporter_.report(kSource, "unknown-" + hex(cmd, 2),
                       "unknown command " + hex(cmd, 2) + " (not in the controller's command set); ignored");
      return;
    case Kind::NotModelled:
      reporter_.report(kSource, std::string("not-modelled-") + info.name,
                       "command " + hex(cmd, 2) + " " + info.name +
                           " is not modelled; parameters are recorded, the glass ignores it");
      return;
    case Kind::Read:
      reporter_.report(kSource, std::string("read-cmd-") + info.name,
                       "read command " + hex(cmd, 2) + " " + info.name +
                           " sent; panel reads are not modelled");
      return;
    case Kind::Accepted:
    case Kind::Modelled:
      break;
  }

  switch (cmd) {
    case 0x01:  // software reset: registers to their defaults, frame memory kept
      power_on_state();
      have_command_ = true;
      cmd_ = cmd;
      break;
    case 0x10:
      sleeping_ = true;
      break;
    case 0x11:
      sleeping_ = false;
      break;
    case 0x20:
      inverted_ = false;
      break;
    case 0x21:
      inverted_ = true;
      break;
    case 0x28:
      display_on_ = false;
      break;
    case 0x29:
      display_on_ = true;
      break;
    case 0x2C:
      // The write pointer goes back to the window's start corner.
      col_ = sc_;
      page_ = sp_;
      writing_memory_ = true;
      break;
    case 0x3C:
      // Continues from where the last memory write left the pointer.
      writing_memory_ = true;
      break;
    default:
      break;
  }
}

void Ili9341::parameter(std::uint8_t value, Cycles now) {
  if (!have_command_) {
    if (!open_entry() || !open_entry()->orphan_data) {
      flush_log();
      start_log_entry(0, true, now);
    }
    reporter_.report(kSource, "orphan-data",
                     "data word " + hex(value, 2) + " with no command before it; ignored");
  }
  if (LcdTransaction* e = open_entry()) e->params.push_back(value);
  if (!have_command_) return;

  const auto& info = kCommands.at[cmd_];
  unsigned i = param_index_++;
  if (info.kind == Kind::Unknown) return;
  if (info.params >= 0 && i >= static_cast<unsigned>(info.params)) {
    reporter_.report(kSource, std::string("extra-param-") + info.name,
                     std::string(info.name) + " takes " + std::to_string(info.params) +
                         " parameters; extra parameter " + hex(value, 2) + " ignored");
    return;
  }
  auto& reg = regs_[cmd_];
  if (reg.size() <= i) reg.resize(i + 1, 0);
  reg[i] = value;
  if (i < pending_.size()) pending_[i] = value;

  switch (cmd_) {
    case 0x2A:
    case 0x2B:
      // Start and end take effect once all four parameters are in.
      if (i == 3) {
        auto start = static_cast<std::uint16_t>((pending_[0] << 8) | pending_[1]);
        auto end = static_cast<std::uint16_t>((pending_[2] << 8) | pending_[3]);
        if (start > end)
          reporter_.report(kSource, std::string("reversed-") + info.name,
                           std::string(info.name) + " start " + std::to_string(start) + " is after end " +
                               std::to_string(end) + "; the controller's behaviour is undefined");
        if (cmd_ == 0x2A) {
          sc_ = start;
          ec_ = end;
        } else {
          sp_ = start;
          ep_ = end;
        }
      }
      break;
    case 0x36:
      set_address_control(value);
      if (value & 0x14)
        reporter_.report(kSource, "madctl-refresh-order",
                         "MADCTL " + hex(value, 2) +
                             " sets ML/MH (refresh order); only the scan direction is modelled, not refresh timing");
      break;
    case 0x3A:
      colmod_ = value;
      if ((value & 0x0F) != 0x05)
        reporter_.report(kSource, "pixel-format-" + hex(value, 2),
                         "pixel format " + hex(value, 2) +
                             " is not 16 bpp on the MCU interface; only 16 bpp (0x55) is modelled");
      break;
    case 0xB6:
      if (i == 1) disctrl_shift_ = value;
      break;
    default:
      break;
  }
}

void Ili9341::pixel_data(std::uint16_t value) {
  if (LcdTransaction* e = open_entry()) {
    if (e->pixels == 0) {
      e->first_pixel = value;
    } else if (value != e->last_pixel) {
      e->uniform = false;
    }
    e->last_pixel = value;
    ++e->pixels;
  }
  if ((colmod_ & 0x0F) != 0x05)
    reporter_.report(kSource, "pixel-not-16bpp",
                     "pixel written while the MCU pixel format is " + hex(colmod_, 2) +
                         " (not 16 bpp); stored as RGB565");
  store_pixel(value);
  advance_pointer();
}

void Ili9341::store_pixel(std::uint16_t value) {
  if (col_ >= col_limit_ || page_ >= page_limit_) {
    reporter_.report(kSource, "pixel-out-of-range",
                     "pixel at column " + std::to_string(col_) + ", page " + std::to_string(page_) +
                         " lies outside the frame memory for MADCTL " + hex(madctl_, 2) + "; dropped");
    return;
  }
  gram_[static_cast<std::size_t>(gram_origin_ + col_ * col_step_ + page_ * page_step_)] = value;
}

std::uint16_t Ili9341::to_glass_colour(std::uint16_t v) const {
  // The module's colour filter is BGR: with MADCTL BGR set, the controller's
  // swap puts the data's red on the red sub-pixels.
  if (!(madctl_ & kBGR)) v = swap_red_blue(v);
  if (inverted_) v = static_cast<std::uint16_t>(~v);
  return v;
}

bool Ili9341::dark() const { return reset_low_ || sleeping_ || !display_on_ || !backlight_lit_; }

std::uint16_t Ili9341::glass_at(unsigned x, unsigned y) const {
  // Viewer's x runs along the sources, source 0 at the left; viewer's y runs
  // along the gates, gate 0 at the bottom (the module's mounting, see the
  // header). SS and GS reverse the source and gate order.
  unsigned row = (disctrl_shift_ & kGS) ? y : kHeight - 1 - y;
  unsigned col = (disctrl_shift_ & kSS) ? kWidth - 1 - x : x;
  return to_glass_colour(gram_[row * kWidth + col]);
}

const std::vector<std::uint16_t>& Ili9341::glass() const {
  bool off = dark();
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; ++x) glass_[y * kWidth + x] = off ? 0 : glass_at(x, y);
  return glass_;
}

std::uint16_t Ili9341::pixel(unsigned x, unsigned y) const {
  if (x >= kWidth || y >= kHeight)
    throw std::out_of_range("glass pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                            ") is outside the 240 x 320 panel");
  return dark() ? 0 : glass_at(x, y);
}

void Ili9341::save_png(const std::string& path) const { write_png_rgb565(path, kWidth, kHeight, glass()); }

}  // namespace kestrel::sim
