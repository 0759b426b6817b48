/*
 * Plays a scenario's steps on a board and judges the run by its serial output, screen, LEDs and
 * pins. run() brings the board to a step's time with run_to, carries the step out or waits for
 * text, and after the last step runs on to the limit. Meanwhile serial text comes back through the
 * console's echo into on_output, which feeds the watch and asks the CPU to stop once answer_known
 * holds; run_to tests the same condition to leave its loop. outcomes() reads what run() left
 * behind, so it belongs after it.
 */
#include "sim/run/scenario_run.h"

#include <sstream>

#include "sim/base/duration.h"
#include "sim/board/pin_level.h"
#include "sim/devices/ili9341/png.h"
#include "sim/devices/ili9341/screen_compare.h"

namespace kestrel::sim {

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : separator) + p;
  return s;
}

const char* level_word(bool high) { return high ? "high" : "low"; }

}  // namespace

ScenarioRun::ScenarioRun(Board& board, std::vector<Step> steps, SerialWatch& watch, Echo echo)
    : board_(board), steps_(std::move(steps)), watch_(watch), echo_(std::move(echo)) {
  // Slots go by a step's index, not its place in steps_, so the table reaches the highest index:
  // indexes 0 and 2 give three slots, the middle one empty.
  std::size_t slots = 0;
  for (const auto& s : steps_) slots = std::max(slots, s.index + 1);
  step_outcomes_.resize(slots);
  // The callback holds this, so the object must stay alive and at its address while the board can
  // print; the destructor takes the callback out again.
  board_.console().set_echo([this](const std::string& text) { on_output(text); });
}

ScenarioRun::~ScenarioRun() { board_.console().set_echo({}); }

void ScenarioRun::on_output(const std::string& utf8) {
  if (echo_) echo_(utf8);
  Cycles at = board_.console().last_byte_at();
  // Taken before feed adds to the transcript, so it marks where the new text begins.
  std::size_t scanned = watch_.transcript().size();
  watch_.feed(utf8, at);
  // The first match is kept. Its time is that of the last byte received so far, which may lie
  // after the text itself when a piece carries more.
  if (wait_text_ && !wait_match_) {
    if (find_new(watch_.transcript(), *wait_text_, wait_from_, std::max(scanned, wait_scanned_)) != std::string::npos)
      wait_match_ = at;
    wait_scanned_ = watch_.transcript().size();
  }
  // run() arms this for its own duration, so output after it has returned does not stop the board.
  if (armed_ && answer_known()) board_.cpu().request_stop();
}

// The wait clause needs wait_text_ as well as wait_match_, because wait() clears the text but
// leaves the match set, and an old match must not cut short the next stretch.
bool ScenarioRun::answer_known() const {
  if (watch_.forbidden_seen()) return true;
  if (wait_text_ && wait_match_) return true;
  // A value checked at the end needs the run to reach its end.
  return steps_done_ && watch_.expects_anything() && watch_.all_expected_seen() && watch_.values().empty();
}

// Once end_ is something other than TimeLimit, later calls return at once too, and so does a call
// with a target already passed. runner_, when set, takes the place of the board's own run_until.
void ScenarioRun::run_to(Cycles target) {
  while (end_ == RunEnd::TimeLimit && board_.clock().now() < target && !answer_known()) {
    end_ = runner_ ? runner_(target) : board_.run_until(target);
    // RunEnd::TimeLimit short of the target: a stop asked for by on_output().
  }
}

RunEnd ScenarioRun::run(Cycles limit, RunEnd end) {
  end_ = end;
  armed_ = true;
  Cycles base = 0;  // the steps' times count from here: power-on, then the latest wait's match
  for (const Step& step : steps_) {
    CheckOutcome outcome;
    if (aborted_ || watch_.forbidden_seen()) {
      outcome = {describe(step), CheckOutcome::Verdict::Skipped, std::nullopt,
                 aborted_ ? "not carried out: a wait before it failed"
                          : "not carried out: the run ended on a forbidden text"};
    } else if (step.wait_serial) {
      // Steps after a wait count from the moment of its match, not from its start: a match at 2 s
      // and a step at 500 ms give 2.5 s. A failed wait leaves no such moment, so the remaining
      // steps are skipped.
      outcome = wait(step, limit);
      if (outcome.verdict == CheckOutcome::Verdict::Passed)
        base = *outcome.at;
      else
        aborted_ = true;
    } else if (base + step.at > limit) {
      // A step beyond the limit fails on its own; aborted_ stays unset, so later steps are still
      // tried.
      outcome = {describe(step), CheckOutcome::Verdict::Failed, std::nullopt,
                 describe(step) + " at " + format_time(base + step.at) + " lies beyond the run's " +
                     format_time(limit) + ": never carried out"};
    } else {
      run_to(base + step.at);
      if (watch_.forbidden_seen()) {
        outcome = {describe(step), CheckOutcome::Verdict::Skipped, std::nullopt,
                   "not carried out: the run ended on a forbidden text"};
      } else {
        outcome = carry_out(step, base + step.at);
      }
    }
    step_outcomes_[step.index] = std::move(outcome);
  }
  // Set before the last stretch, because while steps remain answer_known does not let seen
  // expected texts end the run.
  steps_done_ = true;
  if (!aborted_) run_to(limit);
  armed_ = false;
  Cycles now = board_.clock().now();
  watch_.finish(now);
  if (const auto* seen = watch_.forbidden_seen())
    ended_early_ = "forbidden serial text " + quoted(seen->text) + " seen at " + format_time(*seen->matched_at);
  else if (aborted_)
    ended_early_ = "a wait for serial text failed at " + format_time(now);
  else if (end_ == RunEnd::TimeLimit && now < limit && watch_.expects_anything() && watch_.all_expected_seen())
    ended_early_ = "every expected serial text seen by " + format_time(now);
  return end_;
}

CheckOutcome ScenarioRun::wait(const Step& step, Cycles limit) {
  Cycles begin = board_.clock().now();
  // A timeout cannot reach past the run: a wait from 4 s with a 3 s timeout and a 5 s limit ends
  // at 5 s, and the message then names the end of the run, not the timeout.
  Cycles deadline = step.timeout ? std::min(limit, begin + *step.timeout) : limit;
  wait_text_ = *step.wait_serial;
  wait_from_ = wait_scanned_ = watch_.transcript().size();
  wait_match_.reset();
  run_to(deadline);
  std::optional<Cycles> match = wait_match_;
  wait_text_.reset();
  std::string name = describe(step);
  if (match) return {name, CheckOutcome::Verdict::Passed, match, quoted(*step.wait_serial) + " seen at " + format_time(*match)};
  Cycles now = board_.clock().now();
  std::string why;
  if (end_ != RunEnd::TimeLimit)
    why = "the firmware stopped at " + format_time(now) + " before it appeared";
  else if (step.timeout && deadline < limit)
    why = "not seen within " + format_time(*step.timeout) + " (waited from " + format_time(begin) + " to " +
          format_time(now) + ")";
  else
    why = "not seen by the end of the run at " + format_time(now) + " (waited from " + format_time(begin) + ")";
  // Overrides the reasons above: a forbidden text also stops the board before the deadline, and
  // would otherwise be reported as a timeout or the end of the run.
  if (watch_.forbidden_seen()) why = "the run ended on a forbidden text at " + format_time(now);
  return {name, CheckOutcome::Verdict::Failed, now, name + ": " + quoted(*step.wait_serial) + " " + why};
}

// Goes through the step's parts and collects the results instead of leaving at the first failed
// check, so one report names them together. A single failure fails the step, and the message then
// lists the failures alone.
CheckOutcome ScenarioRun::carry_out(const Step& step, Cycles at) {
  std::vector<std::string> failed, done;
  if (!step.send_serial.empty()) {
    board_.send_serial(step.send_serial, at);
    done.push_back(std::to_string(step.send_serial.size()) + " bytes start to arrive on PA10");
  }
  if (!step.screenshot.empty()) {
    board_.lcd().save_png(step.screenshot);
    done.push_back("screen saved to " + step.screenshot);
    if (!step.compare.empty()) {
      Rgb565Image golden = read_png_rgb565(step.compare);
      // Read back from the file just saved, so both images pass through the same PNG conversion.
      Rgb565Image shot = read_png_rgb565(step.screenshot);
      CompareOptions options;
      for (const auto& [x, y, w, h] : step.compare_masks) options.masks.push_back({x, y, w, h});
      options.pixel_tolerance = step.compare_pixels;
      options.channel_tolerance = step.compare_channel;
      if (golden.width != shot.width || golden.height != shot.height) {
        failed.push_back(step.compare + " is " + std::to_string(golden.width) + "x" + std::to_string(golden.height) +
                         ", the screen " + std::to_string(shot.width) + "x" + std::to_string(shot.height));
      } else if (Comparison c = compare_images(golden, shot, options); !c.equal) {
        // The picture of the difference goes beside the screenshot.
        std::string diff = difference_path(step.screenshot);
        Rgb565Image picture = difference_image(golden, shot, options);
        write_png_rgb565(diff, picture.width, picture.height, picture.pixels);
        failed.push_back(c.count_text(options) + " from " + step.compare + ", " + c.bounds_text() +
                         "; the differences in red: " + diff);
      } else {
        done.push_back((c.differing ? "equal within tolerance to " : "equal to ") + step.compare);
      }
    }
  }
  if (step.expect_value) {
    SerialWatch::ValueVerdict v = watch_.check_value(*step.expect_value);
    (v.passed ? done : failed).push_back(v.message);
  }
  if (step.expect_serial) {
    // Searches the whole transcript, unlike a wait: text printed before this step counts.
    if (watch_.transcript().find(*step.expect_serial) == std::string::npos)
      failed.push_back("expected serial text not seen: " + quoted(*step.expect_serial));
    else
      done.push_back(quoted(*step.expect_serial) + " seen");
  }
  for (const auto& [colour, lit] : step.expect_led)
    for (unsigned i = 0; i < 3; ++i) {
      if (board_.led(i).colour() != colour) continue;
      // On a mismatch the LED's real state is the opposite of lit, so the message can derive it.
      if (board_.led(i).lit() != lit)
        failed.push_back("the " + colour + " LED is " + (lit ? "dark" : "lit") + ", expected " + (lit ? "lit" : "dark"));
      else
        done.push_back(colour + (lit ? " lit" : " dark"));
    }
  for (const auto& [pin, high] : step.expect_pin) {
    PinReading r = read_pin(board_, pin);
    std::string name = pin_name(pin);
    bool is_high = r.state == PinReading::State::High;
    // Tested before the comparison, because is_high is false for a pin that is neither, and it
    // would pass for low.
    if (r.state != PinReading::State::High && r.state != PinReading::State::Low)
      failed.push_back(name + " is neither high nor low, expected " + level_word(high) + ": " + r.why);
    else if (is_high != high)
      failed.push_back(name + " is " + level_word(is_high) + ", expected " + level_word(high));
    else
      done.push_back(name + " " + level_word(high));
  }
  std::string name = describe(step);
  std::string when = " at " + format_time(at);
  if (!failed.empty()) return {name, CheckOutcome::Verdict::Failed, at, name + when + ": " + join(failed, "; ")};
  return {name, CheckOutcome::Verdict::Passed, at, join(done, ", ") + when};
}

std::string ScenarioRun::describe(const Step& step) const {
  std::vector<std::string> parts;
  if (step.wait_serial) parts.push_back("wait_serial " + quoted(*step.wait_serial));
  if (!step.send_serial.empty()) parts.push_back("send_serial");
  if (!step.screenshot.empty()) parts.push_back(step.compare.empty() ? "screenshot" : "screenshot and compare");
  if (step.expect_serial) parts.push_back("expect_serial " + quoted(*step.expect_serial));
  if (step.expect_value) {
    std::ostringstream s;
    s << "expect_value " << quoted(step.expect_value->regex) << " near " << step.expect_value->near << " within "
      << step.expect_value->within;
    parts.push_back(s.str());
  }
  if (!step.expect_led.empty()) {
    std::vector<std::string> leds;
    for (const auto& [colour, lit] : step.expect_led) leds.push_back(colour + (lit ? " lit" : " dark"));
    parts.push_back("expect_led " + join(leds, ", "));
  }
  if (!step.expect_pin.empty()) {
    std::vector<std::string> pins;
    for (const auto& [pin, high] : step.expect_pin) pins.push_back(pin_name(pin) + " " + level_word(high));
    parts.push_back("expect_pin " + join(pins, ", "));
  }
  return "steps[" + std::to_string(step.index) + "] " + join(parts, ", ");
}

std::vector<CheckOutcome> ScenarioRun::outcomes() const {
  std::vector<CheckOutcome> out;
  Cycles now = board_.clock().now();
  for (const auto& p : watch_.patterns()) {
    bool expect = p.kind == SerialWatch::Kind::Expect;
    std::string name = std::string(expect ? "expect" : "forbid") + (p.regex ? "-regex " : " ") + quoted(p.text);
    std::string what = p.regex ? "serial text matching " : "serial text ";
    // Starts as passed, and the branches below turn it round: a forbidden text fails when matched,
    // an expected one when not. Without a match the time is the board's present one.
    CheckOutcome o{name, CheckOutcome::Verdict::Passed, p.matched_at, ""};
    if (p.matched_at) {
      o.message = (expect ? "expected " : "forbidden ") + what + quoted(p.text) + " seen at " + format_time(*p.matched_at);
      if (!expect) o.verdict = CheckOutcome::Verdict::Failed;
    } else {
      o.at = now;
      o.message = (expect ? "expected " : "forbidden ") + what + quoted(p.text) + " not seen by " + format_time(now);
      if (expect) o.verdict = CheckOutcome::Verdict::Failed;
    }
    out.push_back(std::move(o));
  }
  for (const auto& v : watch_.values()) {
    std::ostringstream name;
    name << "expect-value " << quoted(v.regex) << " near " << v.near << " within " << v.within;
    SerialWatch::ValueVerdict verdict = watch_.check_value(v);
    out.push_back({name.str(), verdict.passed ? CheckOutcome::Verdict::Passed : CheckOutcome::Verdict::Failed, now,
                   verdict.message + " at the end of the run, " + format_time(now)});
  }
  // Slots are empty for indexes that no step has, and before run() has filled them.
  for (const auto& o : step_outcomes_)
    if (o) out.push_back(*o);
  return out;
}

}  // namespace kestrel::sim
