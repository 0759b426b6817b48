// The two-wire bus timing that the sensor's data sheet asks of the master,
// measured on the resolved wire levels (what the sensor's pins see).
//
// Limits: the fast-mode (400 kHz) column of the sensor's I2C timing
// characterization table (the sensor's data sheet, section "I2C Timing
// Characterization", and its bus timing diagram). The sensor supports
// standard and fast mode; a bit-banged master does not announce which it
// means, so the bus is held to the faster mode's limits, the loosest that
// any compliant target on this bus accepts:
//
//   fSCL      SCL clock frequency                      <= 400 kHz
//   tHD;STA   hold time after (repeated) START          >= 0.6 us
//   tLOW      SCL low period                            >= 1.3 us
//   tHIGH     SCL high period                           >= 0.6 us
//   tSU;STA   set-up time for a repeated START          >= 0.6 us
//   tSU;DAT   data set-up time                          >= 100 ns
//   tSU;STO   set-up time for STOP                      >= 0.6 us
//   tBUF      bus free time between STOP and START      >= 1.3 us
//
// tHD;DAT (data hold) has a minimum of 0 in that table: every hold time
// meets it, so it is not checked. Rise and fall times (20 + 0.1 Cb .. 300 ns)
// belong to the wiring, which has no edges of finite slope here.
//
// Where each is measured:
//  - clock periods (tLOW, tHIGH, fSCL from one SCL rise to the next) only
//    between a START and its STOP: outside a transfer the lines may move as
//    slowly or quickly as the master likes;
//  - tSU;DAT at the SCL rise of a bit whose SDA changed during the low phase
//    before it; it is checked once the bit ends with SCL falling, since a
//    rise that is followed by a repeated START or a STOP carries no data bit;
//  - tSU;STA and tSU;STO from the SCL rise before the SDA edge, tHD;STA from
//    the START to the next SCL fall, tBUF from a STOP to the next START.
// Both lines changing at the same board time (one register write moving both
// pins, e.g. when the pins are first made outputs) is not a START: the
// order in which the pins change within one write is not defined.
#pragma once

#include "sim/base/clock.h"
#include "sim/base/timing_check.h"

namespace kestrel::sim {

class TwoWireTiming {
 public:
  // Fast-mode limits in nanoseconds.
  static constexpr double kMaxSclHz = 400e3;
  static constexpr double kHdStaNs = 600, kLowNs = 1300, kHighNs = 600, kSuStaNs = 600, kSuDatNs = 100,
                          kSuStoNs = 600, kBufNs = 1300;

  TwoWireTiming(TimingChecks& checks, const char* device);

  // The resolved levels after a change (either line or both), at board time `now`.
  void observe(bool scl, bool sda, Cycles now) {
    if (scl != scl_ || sda != sda_) changed(scl, sda, now);
  }

 private:
  // A limit in nanoseconds and the fewest cycles that meet it, so that the
  // check of each edge compares cycle counts and works out nanoseconds only
  // for a violation's report.
  struct Limit {
    double ns;
    Cycles cycles;
  };
  static Limit at_least_ns(double ns);
  // The shortest SCL period that kMaxSclHz allows.
  static Cycles shortest_period();

  void changed(bool scl, bool sda, Cycles now);
  void scl_rose(Cycles now);
  void scl_fell(Cycles now);
  void sda_changed(bool sda, Cycles now);
  void at_least(const char* rule, Cycles from, Cycles to, const Limit& min) {
    if (to - from < min.cycles) violation(rule, from, to, min.ns);
  }
  [[gnu::cold, gnu::noinline]] void violation(const char* rule, Cycles from, Cycles to, double min_ns);
  [[gnu::cold, gnu::noinline]] void clock_too_fast(Cycles period, Cycles now);

  TimingChecks& checks_;
  const char* device_;
  const Limit hd_sta_, low_, high_, su_sta_, su_dat_, su_sto_, buf_;
  const Cycles min_period_;
  bool scl_ = true, sda_ = true;
  bool in_transfer_ = false;      // between a START and its STOP
  bool was_in_transfer_ = false;  // before the START now being held
  bool fell_since_start_ = false;
  bool stopped_once_ = false;
  Cycles scl_rise_ = 0, scl_fall_ = 0, sda_change_ = 0, start_ = 0, stop_ = 0;
  bool clocked_since_start_ = false;  // scl_rise_ lies after the present START
  bool pending_setup_ = false;     // tSU;DAT of the bit being clocked, checked when it ends
  Cycles setup_from_ = 0, setup_to_ = 0;
};

}  // namespace kestrel::sim
