#include "sim/cpu/scheduler.h"

#include <algorithm>
#include <bit>
#include <string>

namespace kestrel::sim {

void Scheduler::add(Timed& model) {
  if (std::find(models_.begin(), models_.end(), &model) != models_.end()) return;
  if (models_.size() == kMaxModels)
    throw std::length_error("more than " + std::to_string(kMaxModels) + " timed models");
  model.join(*this, static_cast<unsigned>(models_.size()));
  models_.push_back(&model);
  next_.push_back(kNever);
  set_next(static_cast<unsigned>(models_.size() - 1), model.next_event());
  device_events_ = std::min(device_events_, next_.back());
}

void Scheduler::begin_run(Cycles run_deadline) {
  run_deadline_ = run_deadline;
  for (unsigned i = 0; i < models_.size(); ++i) set_next(i, models_[i]->next_event());
  find_earliest();
}

void Scheduler::service() {
  if (audit_) audit();
  Cycles now = clock_.now();
  if (device_events_ > now) return;
  // A model's update may tell changes of others (and of itself): next_ is
  // current at every step, as though every model were asked afresh in the
  // order added. Only models with an event are looked at.
  for (std::uint64_t left = armed_; left != 0;) {
    unsigned i = static_cast<unsigned>(std::countr_zero(left));
    if (next_[i] <= now) {
      models_[i]->update(now);
      set_next(i, models_[i]->next_event());
    }
    left = armed_ & ~((std::uint64_t(2) << i) - 1);  // the models after i, as they are now
  }
  find_earliest();
}

void Scheduler::reschedule(unsigned slot, Cycles at) {
  Cycles before = next_[slot];
  set_next(slot, at);
  if (at <= device_events_) {
    if (at < deadline()) moved_earlier_ = true;
    device_events_ = at;
  } else if (before == device_events_) {
    find_earliest();
  }
}

void Scheduler::find_earliest() {
  Cycles d = kNever;
  for (std::uint64_t left = armed_; left != 0; left &= left - 1)
    d = std::min(d, next_[static_cast<unsigned>(std::countr_zero(left))]);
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
