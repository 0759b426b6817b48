// Diagnostics raised by the simulated hardware: accesses that are not
// modelled, peripherals used with their clock off, pins configured against
// their use, and so on. Every report carries the board time and its source;
// repeated reports of the same kind and place are counted, not repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/base/clock.h"

namespace kestrel::sim {

struct Report {
  Cycles when = 0;
  std::string source;   // device or subsystem, e.g. "GPIOB", "USART1"
  std::string message;  // what happened, with offsets and values
};

class Reporter {
 public:
  explicit Reporter(const Clock& clock) : clock_(clock) {}

  // Records a report. `key` identifies the kind and place of the problem;
  // only the first report of each (source, key) is kept and shown.
  void report(const std::string& source, const std::string& key, const std::string& message);
  void report(const std::string& source, const std::string& message) { report(source, message, message); }

  // While one lives, reports are dropped (not even counted as seen): what a
  // debugger's reads of peripheral registers stir up is not the firmware's doing.
  class Mute {
   public:
    explicit Mute(Reporter& r) : r_(r), was_(r.muted_) { r.muted_ = true; }
    ~Mute() { r_.muted_ = was_; }
    Mute(const Mute&) = delete;
    Mute& operator=(const Mute&) = delete;

   private:
    Reporter& r_;
    bool was_;
  };

  // Where new reports are shown as they arrive (the CLI prints them).
  void set_sink(std::function<void(const Report&)> sink) { sink_ = std::move(sink); }

  const std::vector<Report>& reports() const { return reports_; }
  bool any_from(const std::string& source) const;
  // True when a report from `source` contains `text`.
  bool contains(const std::string& source, const std::string& text) const;

 private:
  const Clock& clock_;
  std::vector<Report> reports_;
  std::map<std::pair<std::string, std::string>, unsigned> seen_;
  std::function<void(const Report&)> sink_;
  bool muted_ = false;
};

// "0x1234" style hex for messages.
std::string hex(std::uint32_t value, int digits = 8);

}  // namespace kestrel::sim
