#include "sim/cpu/scheduler.h"

#include <algorithm>
#include <string>

namespace kestrel::sim {

void Scheduler::add(Timed& model) {
  if (std::find(models_.begin(), models_.end(), &model) != models_.end()) return;
  model.join(*this, static_cast<unsigned>(models_.size()));
  models_.push_back(&model);
  next_.push_back(model.next_event());
  device_events_ = std::min(device_events_, next_.back());
}

void Scheduler::begin_run(Cycles run_deadline) {
  run_deadline_ = run_deadline;
  for (std::size_t i = 0; i < models_.size(); ++i) next_[i] = models_[i]->next_event();
  find_earliest();
}

void Scheduler::service() {
  if (audit_) audit();
  Cycles now = clock_.now();
  if (device_events_ > now) return;
  // A model's update may tell changes of others (and of itself): next_ is
  // current at every step, as though every model were asked afresh.
  for (std::size_t i = 0; i < models_.size(); ++i)
    if (next_[i] <= now) {
      models_[i]->update(now);
      next_[i] = models_[i]->next_event();
    }
  find_earliest();
}

void Scheduler::reschedule(unsigned slot, Cycles at) {
  Cycles before = next_[slot];
  next_[slot] = at;
  if (at <= device_events_) {
    if (at < deadline()) moved_earlier_ = true;
    device_events_ = at;
  } else if (before == device_events_) {
    find_earliest();
  }
}

void Scheduler::find_earliest() {
  Cycles d = kNever;
  for (Cycles t : next_) d = std::min(d, t);
  device_events_ = d;
}

void Scheduler::audit() const {
  for (std::size_t i = 0; i < models_.size(); ++i)
    if (next_[i] != models_[i]->next_event())
      throw std::logic_error("timed model " + std::to_string(i) + " moved its next event from " +
                             std::to_string(next_[i]) + " to " + std::to_string(models_[i]->next_event()) +
                             " without telling the scheduler");
}

bool Scheduler::note_read(std::uint32_t address, std::uint32_t pc, std::uint32_t value) {
  Cycles skip = flag_change_;
  flag_change_ = kNever;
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
  Cycles to = std::min(pending_skip_, deadline());
  bool cut_by_run_end = to < pending_skip_ && to == run_deadline_ && device_events_ > run_deadline_;
  if (!cut_by_run_end) pending_skip_ = kNever;
  return std::max(to, clock_.now());
}

}  // namespace kestrel::sim
