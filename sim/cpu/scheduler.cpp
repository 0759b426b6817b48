#include "sim/cpu/scheduler.h"

#include <algorithm>

namespace kestrel::sim {

void Scheduler::service() {
  Cycles now = clock_.now();
  if (systick_.next_event() <= now) systick_.update(now);
  for (Timed* dev : timed_)
    if (dev->next_event() <= now) dev->update(now);
  recompute_deadline();
}

void Scheduler::recompute_deadline() {
  Cycles d = systick_.next_event();
  for (Timed* dev : timed_) d = std::min(d, dev->next_event());
  device_events_ = d;
  deadline_ = std::min(run_deadline_, d);
}

bool Scheduler::no_future_events() const {
  if (systick_.next_event() != kNever) return false;
  for (Timed* dev : timed_)
    if (dev->next_event() != kNever) return false;
  return true;
}

bool Scheduler::note_read(std::uint32_t address, std::uint32_t pc, std::uint32_t value) {
  Cycles skip = clock_.take_skip_request();
  bool repeat = last_access_ == address && last_pc_ == pc && last_value_ == value;
  last_access_ = address;
  last_pc_ = pc;
  last_value_ = value;
  if (!repeat || skip == kNever) return false;
  // The value read is the one at the start of the instruction; under the
  // cycle model the instruction may end past the next device event (a byte
  // arriving), which the value did not see. The skip therefore ends at that
  // event at the latest, and the loop polls again.
  pending_skip_ = std::min({pending_skip_, skip, device_events_});
  return true;
}

Cycles Scheduler::take_pending_skip() {
  if (pending_skip_ == kNever) return clock_.now();
  Cycles to = std::min(pending_skip_, deadline_);
  bool cut_by_run_end = to < pending_skip_ && to == run_deadline_ && device_events_ > run_deadline_;
  if (!cut_by_run_end) pending_skip_ = kNever;
  return std::max(to, clock_.now());
}

}  // namespace kestrel::sim
