#include "sim/devices/twowire/twowire_timing.h"

namespace kestrel::sim {

namespace {
double scl_hz(Cycles period) { return 1e9 / ns_from_cycles(period); }
}  // namespace

TwoWireTiming::TwoWireTiming(TimingChecks& checks, const char* device)
    : checks_(checks),
      device_(device),
      hd_sta_(at_least_ns(kHdStaNs)),
      low_(at_least_ns(kLowNs)),
      high_(at_least_ns(kHighNs)),
      su_sta_(at_least_ns(kSuStaNs)),
      su_dat_(at_least_ns(kSuDatNs)),
      su_sto_(at_least_ns(kSuStoNs)),
      buf_(at_least_ns(kBufNs)),
      min_period_(shortest_period()) {}

TwoWireTiming::Limit TwoWireTiming::at_least_ns(double ns) {
  // ns_from_cycles() grows with the count: find where it first reaches `ns`.
  auto c = static_cast<Cycles>(ns * 1e-9 * kCoreHz);
  while (c > 0 && !(ns_from_cycles(c - 1) < ns)) --c;
  while (ns_from_cycles(c) < ns) ++c;
  return {ns, c};
}

Cycles TwoWireTiming::shortest_period() {
  // The clock frequency falls as the period grows: the first period not
  // above the limit.
  auto c = static_cast<Cycles>(kCoreHz / kMaxSclHz);
  while (c > 0 && !(scl_hz(c - 1) > kMaxSclHz)) --c;
  while (scl_hz(c) > kMaxSclHz) ++c;
  return c;
}

void TwoWireTiming::changed(bool scl, bool sda, Cycles now) {
  bool scl_moved = scl != scl_, sda_moved = sda != sda_;
  // Both at once happens when a target answers an SCL fall: the clock edge
  // comes first. (On a rise nothing but the master moves a line.)
  if (scl_moved && !scl) {
    scl_ = scl;
    scl_fell(now);
  }
  if (sda_moved) {
    sda_ = sda;
    sda_changed(sda, now);
  }
  if (scl_moved && scl) {
    scl_ = scl;
    scl_rose(now);
  }
}

void TwoWireTiming::violation(const char* rule, Cycles from, Cycles to, double min_ns) {
  checks_.violation(device_, rule, format_ns(ns_from_cycles(to - from)), ">= " + format_ns(min_ns), to,
                    "fast-mode limit");
}

void TwoWireTiming::clock_too_fast(Cycles period, Cycles now) {
  checks_.violation(device_, "fSCL", format_hz(scl_hz(period)) + " (one clock period)", "<= " + format_hz(kMaxSclHz),
                    now);
}

void TwoWireTiming::scl_rose(Cycles now) {
  if (in_transfer_) {
    if (fell_since_start_) at_least("tLOW", scl_fall_, now, low_);
    if (clocked_since_start_ && now - scl_rise_ < min_period_) clock_too_fast(now - scl_rise_, now);
    // The bit's data set-up, if SDA moved while the clock was low.
    pending_setup_ = fell_since_start_ && sda_change_ > scl_fall_;
    setup_from_ = sda_change_;
    setup_to_ = now;
    clocked_since_start_ = true;
  }
  scl_rise_ = now;
}

void TwoWireTiming::scl_fell(Cycles now) {
  if (in_transfer_ && !fell_since_start_ && now == start_) {
    // SDA and SCL fell in one write: not a START (see the header).
    in_transfer_ = was_in_transfer_;
    fell_since_start_ = was_in_transfer_;
    scl_fall_ = now;
    return;
  }
  if (in_transfer_) {
    if (!fell_since_start_) at_least("tHD;STA", start_, now, hd_sta_);
    at_least("tHIGH", scl_rise_, now, high_);
    // The high phase ended without a START or STOP: it clocked a data bit.
    if (pending_setup_) at_least("tSU;DAT", setup_from_, setup_to_, su_dat_);
    fell_since_start_ = true;
  }
  pending_setup_ = false;
  scl_fall_ = now;
}

void TwoWireTiming::sda_changed(bool sda, Cycles now) {
  if (scl_) {
    if (!sda) {  // START or repeated START
      if (in_transfer_ && fell_since_start_)
        at_least("tSU;STA", scl_rise_, now, su_sta_);
      else if (!in_transfer_ && stopped_once_)
        at_least("tBUF", stop_, now, buf_);
      was_in_transfer_ = in_transfer_;
      in_transfer_ = true;
      fell_since_start_ = false;
      clocked_since_start_ = false;
      start_ = now;
    } else {  // STOP
      at_least("tSU;STO", scl_rise_, now, su_sto_);
      in_transfer_ = false;
      stopped_once_ = true;
      stop_ = now;
    }
    pending_setup_ = false;
  }
  sda_change_ = now;
}

}  // namespace kestrel::sim
