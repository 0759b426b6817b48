/*
 * Turns a campaign file into fault cases and settings, then builds single cases from them on
 * request. Reading expands lists and ranges into flow YAML strings, combines them, and keeps the
 * base scenario as text too, so no parsed document outlives the call. A case index packs both
 * choices, fault outermost: index = fault * settings + setting, which label() and at() take apart
 * again. The fault and setting lists must both be filled before a label or an expectation is asked
 * for, since both depend on the number of settings.
 */
#include "sim/campaign/campaign.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "sim/base/duration.h"
#include "sim/base/input_file.h"
#include "sim/base/yaml_reader.h"
#include "sim/world/motion_world.h"

namespace kestrel::sim::campaign {

namespace {

using Reader = YamlReaderFor<CampaignError>;

// Whole numbers of a range: decimal, with a sign.
std::optional<long long> whole_number(const std::string& s) {
  // strtoll alone would read the leading digits of "20s" and stop there. Demanding that it
  // consumed the whole string sends such text on to the duration reading in read_sweep. errno has
  // to be cleared first, because strtoll sets it on overflow but does not reset it on success.
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::string flow(const YAML::Node& n) {
  YAML::Emitter e;
  e << YAML::Flow << n;
  return e.c_str();
}

// One key of a template: its values as flow YAML text (text shares nothing
// with the document it came from, unlike a yaml-cpp node, whose copies drag
// the whole document's memory along), and whether it takes more than one.
struct Sweep {
  std::string key;
  std::vector<std::string> values;
  // Set for a list, even one of a single value, and for a range. combinations() uses it to decide
  // whether the key appears in the label.
  bool swept = false;
};

// A mapping counts as a range only if it has both ends and no key besides from, to and step. {
// from: 1, to: 5, by: 2 } is therefore one fixed mapping value, not a range and not an error.
bool is_range(const YAML::Node& n) {
  if (!n.IsMap() || !n["from"] || !n["to"]) return false;
  for (auto it = n.begin(); it != n.end(); ++it) {
    std::string k = it->first.Scalar();
    if (k != "from" && k != "to" && k != "step") return false;
  }
  return true;
}

[[noreturn]] void too_many(const Reader& r, const YAML::Node& at, const std::string& what, std::uint64_t count) {
  r.fail(at, what + " gives " + (count == UINT64_MAX ? "more than 2^64" : std::to_string(count)) + " cases, more than the " +
                 std::to_string(kMaxCases) + " a campaign may have: split it into several campaigns");
}

// Expands one key in the order the values are written or counted, which later fixes the order of
// the cases. List items are taken as they stand: a { from, to } mapping inside a list stays one
// value and is not expanded.
Sweep read_sweep(const Reader& r, const std::string& key, const YAML::Node& n, const std::string& where) {
  Sweep s{key, {}, false};
  if (n.IsSequence()) {
    if (n.size() == 0) r.fail(n, where + ": an empty list gives no cases");
    // The size is checked before any value is stored, here and for both kinds of range, so a
    // mistyped bound is reported instead of filling memory.
    if (n.size() > kMaxCases) too_many(r, n, where, n.size());
    for (const auto& v : n) s.values.push_back(flow(v));
    s.swept = true;
    return s;
  }
  if (!is_range(n)) {
    s.values.push_back(flow(n));
    return s;
  }
  s.swept = true;
  const YAML::Node from = n["from"], to = n["to"], step = n["step"];
  // Both ends must be whole numbers for a counting range. If either one is not, both are read as
  // durations, and a step becomes mandatory.
  auto a = from.IsScalar() ? whole_number(from.Scalar()) : std::nullopt;
  auto b = to.IsScalar() ? whole_number(to.Scalar()) : std::nullopt;
  if (a && b) {
    long long by = 1;
    if (step) {
      auto st = step.IsScalar() ? whole_number(step.Scalar()) : std::nullopt;
      if (!st || *st <= 0) r.fail(step, where + ".step: expected a whole number above 0");
      by = *st;
    }
    if (*b < *a) r.fail(n, where + ": 'to' is below 'from'");
    // The distance is taken in unsigned arithmetic because it may not fit a signed number. From 0
    // to 10 by 3 gives 10 / 3 + 1 = 4 values: 0, 3, 6 and 9, so the upper end appears only when
    // the step lands on it.
    std::uint64_t count = (static_cast<std::uint64_t>(*b) - static_cast<std::uint64_t>(*a)) / static_cast<std::uint64_t>(by) + 1;
    if (count > kMaxCases) too_many(r, n, where, count);
    for (std::uint64_t k = 0; k < count; ++k) s.values.push_back(std::to_string(*a + static_cast<long long>(k) * by));
    return s;
  }
  Cycles t0 = r.duration(from, where + ".from");
  Cycles t1 = r.duration(to, where + ".to");
  if (!step) r.fail(n, where + ": a range of durations needs a step");
  Cycles by = r.duration(step, where + ".step");
  // A zero step would divide by zero in the count and never advance the loop below.
  if (by == 0) r.fail(step, where + ".step: must be above 0");
  if (t1 < t0) r.fail(n, where + ": 'to' is before 'from'");
  // From 1s to 9s by 500ms gives 8s / 500ms + 1 = 17 values.
  if ((t1 - t0) / by + 1 > kMaxCases) too_many(r, n, where, (t1 - t0) / by + 1);
  for (Cycles t = t0; t <= t1; t += by) s.values.push_back(duration_text(t));
  return s;
}

// One combination of a template's values.
struct Variant {
  std::vector<std::pair<std::string, std::string>> values;  // key, value (flow YAML), in the template's order
  std::string label;                                        // the swept keys as key=value
};

// Parsing the value again strips the quotes that flow text may carry around a scalar. Lists and
// mappings have no plain form, so they stay as flow text in the label.
std::string label_value(const std::string& flow_text) {
  YAML::Node n = YAML::Load(flow_text);
  return n.IsScalar() ? n.Scalar() : flow_text;
}

// `label_fixed`: the label names the fixed keys too, not only the swept ones.
std::vector<Variant> combinations(const Reader& r, const std::vector<Sweep>& sweeps, const YAML::Node& at,
                                  const std::string& where, bool label_fixed) {
  // Multiplied one key at a time and checked after each: the total before a step and the size of a
  // sweep are both at most kMaxCases, so the product cannot overflow before it is refused. With no
  // sweeps the total stays 1 and one empty variant results.
  std::uint64_t total = 1;
  for (const auto& s : sweeps) {
    total *= s.values.size();
    if (total > kMaxCases) too_many(r, at, where, total);
  }
  // The label texts are prepared once per value, because label_value() parses YAML and a value
  // recurs in many combinations.
  std::vector<std::vector<std::string>> labels(sweeps.size());
  for (std::size_t i = 0; i < sweeps.size(); ++i)
    for (const auto& v : sweeps[i].values) labels[i].push_back(label_value(v));
  std::vector<Variant> out;
  out.reserve(total);
  // One position per key, turned like an odometer. Sizes 2 and 3 give 0,0 then 0,1 then 0,2 then
  // 1,0 and so on, six in all.
  std::vector<std::size_t> pos(sweeps.size(), 0);
  for (std::uint64_t k = 0; k < total; ++k) {
    Variant v;
    for (std::size_t i = 0; i < sweeps.size(); ++i) {
      v.values.emplace_back(sweeps[i].key, sweeps[i].values[pos[i]]);
      // The kind is left out here because read_fault_cases() puts its bare value at the front of
      // the label.
      if ((sweeps[i].swept || label_fixed) && sweeps[i].key != "kind")
        v.label += (v.label.empty() ? "" : " ") + sweeps[i].key + "=" + labels[i][pos[i]];
    }
    out.push_back(std::move(v));
    // The last key turns fastest.
    for (std::size_t i = sweeps.size(); i-- > 0;) {
      // Stops at the first key that still has a value left. A key that has run out goes back to 0
      // and carries into the key before it.
      if (++pos[i] < sweeps[i].values.size()) break;
      pos[i] = 0;
    }
  }
  return out;
}

// Sets a.b.c in a scenario mapping, making the mappings on the way.
void set_path(const Reader& r, YAML::Node root, const std::string& path, const YAML::Node& value) {
  YAML::Node cur;
  // reset() makes the handle point at another node. Plain assignment would instead overwrite the
  // node it refers to, and walking down the path would destroy the scenario on the way.
  cur.reset(root);
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (key.empty()) r.fail("vary: '" + path + "' is not a dotted key path such as sensor.noise.seed");
    if (dot == std::string::npos) {
      cur[key] = value;
      return;
    }
    // A missing or null step of the path becomes an empty mapping. A scalar or list already there
    // is refused below rather than replaced.
    if (!cur[key] || cur[key].IsNull()) cur[key] = YAML::Node(YAML::NodeType::Map);
    if (!cur[key].IsMap()) r.fail("vary: '" + path + "': '" + key + "' is not a mapping in the scenario");
    YAML::Node next = cur[key];
    cur.reset(next);
    start = dot + 1;
  }
}

// An angle left out stays 0. It is not filled in from the scenario, because giving an attitude at
// all replaces the scenario's truth as a whole.
Attitude read_attitude(const Reader& r, const YAML::Node& n) {
  r.check_map(n, "truth.attitude", {"pitch", "roll", "yaw"});
  if (!n.IsMap()) r.fail(n, "truth.attitude: expected a mapping of pitch, roll and yaw");
  Attitude a;
  if (n["pitch"]) a.pitch = r.number(n["pitch"], "truth.attitude.pitch");
  if (n["roll"]) a.roll = r.number(n["roll"], "truth.attitude.roll");
  if (n["yaw"]) a.yaw = r.number(n["yaw"], "truth.attitude.yaw");
  return a;
}

// The end of the board's last movement (a turn or a tap) up to `end`; 0 when
// it never moves. Between the times the scenario names, the board turns at a
// constant rate or not at all, so one look in the middle of each stretch
// tells.
Cycles last_move(const MotionWorld& world, const Scenario& s, Cycles end) {
  // The marks cut the time from 0 to `end` into stretches at each start and end of a movement. A
  // tap at 5s lasting 100ms in a 20s case gives 0, 5s, 5.1s and 20s. Only the middle of the second
  // stretch shows movement, so the result is 5.1s.
  std::vector<Cycles> marks{0, end};
  for (const auto& m : s.motion) {
    marks.push_back(m.at);
    if (m.kind == MotionEntry::Kind::Rates) marks.push_back(m.until);
  }
  for (const auto& t : s.taps) {
    marks.push_back(t.at);
    marks.push_back(t.at + t.duration);
  }
  // Movements past the end of the case collapse onto `end`, and the duplicates are removed after
  // sorting, so they add no stretch of their own.
  for (auto& m : marks) m = std::min(m, end);
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  Cycles last = 0;
  for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
    Cycles mid = marks[i] + (marks[i + 1] - marks[i]) / 2;
    // A later moving stretch overwrites an earlier one, which leaves the end of the last. The
    // small threshold keeps rounding noise in the computed rate from counting as a turn.
    if (world.board_rate_dps(mid).norm() > 1e-9 || world.tap_force_g(mid).norm() > 0) last = marks[i + 1];
  }
  return last;
}

// Needs the time, the truth settings and fresh_within of the campaign to be read already. For a
// board that never moves, last_move() gives 0 and judging may start once the settling time has
// passed.
Expectation expect(const Campaign& c, const Scenario& s) {
  Expectation e;
  e.end = c.time;
  e.fresh_within = c.fresh_within;
  e.tolerance_deg = c.truth.tolerance_deg;
  MotionWorld world(s);
  e.still_from = last_move(world, s, c.time) + c.truth.settle;
  if (c.truth.attitude) {
    e.truth = *c.truth.attitude;
  } else {
    // Without a fixed attitude the truth is the orientation at the end of the case, converted from
    // radians to the degrees used in Attitude.
    world::Quat q = world.board_orientation(c.time);
    e.truth = {world::rad2deg(q.pitch()), world::rad2deg(q.roll()), world::rad2deg(q.yaw())};
  }
  return e;
}

// The scenario of fault `fault` (flow YAML, empty for none) with settings
// `values` on the base scenario `base_text`, as YAML text.
std::string case_scenario_text(const Reader& r, const std::string& base_text,
                               const std::vector<std::pair<std::string, std::string>>& values,
                               const std::string& fault) {
  // The base is parsed afresh on every call, so the edits of one case cannot leak into the next
  // and calls share no YAML nodes.
  YAML::Node node = YAML::Load(base_text);
  for (const auto& [path, value] : values) set_path(r, node, path, YAML::Load(value));
  if (!fault.empty()) {
    if (!node["faults"] || node["faults"].IsNull()) node["faults"] = YAML::Node(YAML::NodeType::Sequence);
    // The fault is appended, so any faults the base scenario has of its own stay in force in every
    // case.
    node["faults"].push_back(YAML::Load(fault));
  }
  YAML::Emitter e;
  e << node;
  return e.c_str();
}

// `serial: { angles, fresh, fresh_skip, failure, stale, fresh_again }`: the
// firmware's wording.
void read_patterns(const Reader& r, const YAML::Node& n, SerialPatterns& p) {
  r.check_map(n, "serial", {"angles", "fresh", "fresh_skip", "failure", "stale", "fresh_again"});
  // A key that is absent leaves the default pattern in place. The expression is compiled here only
  // to check it and count its groups; what is kept is the text.
  auto pattern = [&](const char* key, std::string& out, unsigned groups) {
    if (!n[key]) return;
    std::string where = std::string("serial.") + key;
    if (!n[key].IsScalar() || n[key].Scalar().empty()) r.fail(n[key], where + ": expected a regular expression");
    out = n[key].Scalar();
    try {
      if (std::regex(out, std::regex::ECMAScript).mark_count() < groups)
        r.fail(n[key], where + ": needs " + std::to_string(groups) + " capture groups (pitch, roll, yaw)");
    } catch (const std::regex_error& e) {
      r.fail(n[key], where + ": '" + out + "' is not a regular expression: " + e.what());
    }
  };
  pattern("angles", p.angles, 3);
  pattern("fresh", p.fresh, 0);
  pattern("failure", p.failure, 0);
  pattern("stale", p.stale, 0);
  pattern("fresh_again", p.fresh_again, 0);
  if (n["fresh_skip"]) {
    double v = r.number(n["fresh_skip"], "serial.fresh_skip");
    // Checked before the conversion, since turning a negative or oversized double into an unsigned
    // is undefined. Comparing with floor refuses fractions such as 2.5.
    if (v < 0 || v > 1000 || v != std::floor(v))
      r.fail(n["fresh_skip"], "serial.fresh_skip: expected a whole number of lines from 0 to 1000");
    p.fresh_skip = static_cast<unsigned>(v);
  }
}

// The base scenario of a campaign, as the text its cases are made from, and
// the digest of the campaign file with the scenario file it names.
struct BaseScenario {
  std::string text;
  std::string digest;
};

BaseScenario read_base_scenario(const Reader& r, const YAML::Node& root, const std::string& text,
                                const std::string& origin, const std::string& base_dir) {
  if (!root["scenario"]) r.fail(root, "scenario: a base scenario (file or mapping) is required");
  const YAML::Node s = root["scenario"];
  YAML::Node base;
  std::string scenario_origin, digested = text;
  if (s.IsScalar()) {
    std::filesystem::path p(s.Scalar());
    if (p.is_relative()) p = std::filesystem::path(base_dir) / p;
    scenario_origin = p.lexically_normal().string();
    std::string scenario_file;
    try {
      scenario_file = read_input_file(scenario_origin, "scenario file", kMaxScenarioBytes);
    } catch (const InputFileError& e) {
      r.fail(s, std::string("scenario: ") + e.what());
    }
    // The digest covers the raw bytes of both files, so even an edited comment changes it. The
    // zero byte marks where the campaign text ends and the scenario begins. An inline scenario is
    // already part of the campaign text and adds nothing.
    digested += '\0' + scenario_file;
    base = YamlReaderFor<CampaignError>(scenario_origin).load(scenario_file);
    // An empty scenario file loads as null and is treated as an empty mapping, so settings and
    // faults can still be added to it.
    if (base.IsNull()) base = YAML::Node(YAML::NodeType::Map);
  } else if (s.IsMap()) {
    scenario_origin = origin + " (inline scenario)";
    // Cloned so that the base is a document of its own, not a handle into the campaign's.
    base = YAML::Clone(s);
  } else {
    r.fail(s, "scenario: expected a file name or a scenario mapping");
  }
  if (!base.IsMap()) r.fail(s, "scenario: " + scenario_origin + " is not a scenario mapping");
  // Checked once here because case_scenario_text() appends to this list for every case with a
  // fault. A null is allowed, as it is replaced by an empty list there.
  if (base["faults"] && !base["faults"].IsSequence() && !base["faults"].IsNull())
    r.fail(s, "scenario: its faults are not a list");
  YAML::Emitter e;
  e << base;
  return {e.c_str(), digest(digested)};
}

// The fault cases of `faults:`, each as (flow YAML, label); one case without
// a fault when there is no list.
std::vector<std::pair<std::string, std::string>> read_fault_cases(const Reader& r, const YAML::Node& root) {
  std::vector<std::pair<std::string, std::string>> cases;
  if (const YAML::Node list = root["faults"]) {
    if (!list.IsSequence()) r.fail(list, "faults: expected a list of fault templates");
    if (list.size() == 0)
      r.fail(list, "faults: an empty list gives no cases (leave 'faults' out for one case without a fault)");
    // Templates are expanded one after the other, so their cases follow in file order. { kind:
    // nack_data, transfer: [812, 859], byte: { from: 0, to: 2 } } gives 2 * 3 = 6 cases, starting
    // with "nack_data transfer=812 byte=0" and then byte=1.
    for (std::size_t t = 0; t < list.size(); ++t) {
      const YAML::Node tpl = list[t];
      std::string where = "faults[" + std::to_string(t) + "]";
      if (!tpl.IsMap() || !tpl["kind"] || !tpl["kind"].IsScalar())
        r.fail(tpl, where + ": expected a mapping with a kind, e.g. { kind: nack_address, transfer: 5 }");
      std::vector<Sweep> sweeps;
      for (auto it = tpl.begin(); it != tpl.end(); ++it) {
        std::string key = r.text(it->first, where + " key");
        // The kind bypasses read_sweep(), as it has to be a single scalar. It still joins the
        // sweeps so that the rebuilt fault contains it in its original place.
        if (key == "kind")
          sweeps.push_back({key, {flow(it->second)}, false});
        else
          sweeps.push_back(read_sweep(r, key, it->second, where + "." + key));
      }
      std::string kind = tpl["kind"].Scalar();
      for (auto& v : combinations(r, sweeps, tpl, where, true)) {
        YAML::Node fault(YAML::NodeType::Map);
        for (auto& [k, value] : v.values) fault[k] = YAML::Load(value);
        cases.push_back({flow(fault), v.label.empty() ? kind : kind + " " + v.label});
        // Tested while the list grows, because templates that each stay within the limit can
        // exceed it together.
        if (cases.size() > kMaxCases) too_many(r, list, "faults", cases.size());
      }
    }
  } else {
    // The empty entry stands for "no fault". It keeps the number of fault cases at 1 or more, so
    // multiplying by the settings still gives cases.
    cases.push_back({"", ""});
  }
  return cases;
}

// The settings of `vary:`, every combination; one empty setting when there
// is no mapping.
std::vector<Variant> read_settings(const Reader& r, const YAML::Node& root) {
  if (const YAML::Node v = root["vary"]) {
    if (!v.IsMap()) r.fail(v, "vary: expected a mapping of scenario keys (a.b.c) to values");
    if (v.size() == 0) r.fail(v, "vary: an empty mapping varies nothing (leave 'vary' out)");
    std::vector<Sweep> sweeps;
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string key = r.text(it->first, "vary key");
      // Only the part before the first dot is compared, so a deeper path such as faults.x is
      // refused too. The checks in read_campaign_text() rely on settings never touching the fault
      // list.
      std::string head = key.substr(0, key.find('.'));
      if (head == "faults" || head == "steps")
        r.fail(it->first,
               "vary: '" + key + "': faults go under the campaign's 'faults', and steps come from the scenario");
      sweeps.push_back(read_sweep(r, key, it->second, "vary." + key));
    }
    return combinations(r, sweeps, v, "vary", false);
  }
  // One setting without values, so that the number of settings, by which case indexes are divided,
  // is never 0.
  return {Variant{}};
}

}  // namespace

Campaign read_campaign_text(const std::string& text, const std::string& origin, const std::string& base_dir) {
  Reader r(origin);
  YAML::Node root = r.load(text);
  try {
    if (!root.IsMap()) r.fail(root, "expected a campaign mapping (name, scenario, time, faults, ...)");
    r.check_map(root, "the campaign",
                {"name", "scenario", "time", "faults", "vary", "truth", "fresh_within", "serial"});
    Campaign c;
    c.origin = origin;
    c.name = root["name"] ? r.text(root["name"], "name") : std::filesystem::path(origin).stem().string();
    if (c.name.empty()) r.fail(root, "name: must not be empty");
    if (!root["time"]) r.fail(root, "time: the board time of each case is required (e.g. time: 20s)");
    c.time = r.duration(root["time"], "time");
    if (c.time == 0) r.fail(root["time"], "time: must be above 0");
    if (root["fresh_within"]) c.fresh_within = r.duration(root["fresh_within"], "fresh_within");
    if (c.fresh_within == 0) r.fail(root["fresh_within"], "fresh_within: must be above 0");

    if (const YAML::Node t = root["truth"]) {
      r.check_map(t, "truth", {"attitude", "tolerance_deg", "settle"});
      if (t["attitude"]) c.truth.attitude = read_attitude(r, t["attitude"]);
      if (t["tolerance_deg"]) c.truth.tolerance_deg = r.number(t["tolerance_deg"], "truth.tolerance_deg");
      if (c.truth.tolerance_deg <= 0) r.fail(t["tolerance_deg"], "truth.tolerance_deg: must be above 0");
      if (t["settle"]) c.truth.settle = r.duration(t["settle"], "truth.settle");
    }

    if (const YAML::Node p = root["serial"]) read_patterns(r, p, c.serial);

    // The base scenario, the fault cases and the settings they are made from.
    BaseScenario base = read_base_scenario(r, root, text, origin, base_dir);
    c.base_text_ = std::move(base.text);
    c.digest = std::move(base.digest);
    for (auto& [flow, label] : read_fault_cases(r, root)) c.faults_.push_back({std::move(flow), std::move(label)});
    for (Variant& variant : read_settings(r, root))
      c.settings_.push_back({std::move(variant.values), std::move(variant.label)});
    // Both counts are already at most kMaxCases, so their product fits easily. The two lists are
    // limited separately before this, and here together.
    if (c.faults_.size() * c.settings_.size() > kMaxCases)
      too_many(r, root, "faults times vary", c.faults_.size() * c.settings_.size());

    // A fault touches only the scenario's fault list and is read on its own
    // there, and a setting never adds a fault: each setting checked with the
    // first fault and each further fault on its own check every case. Faults
    // do not move the board, so a setting's expectation is every case's of
    // that setting.
    auto check = [&](std::size_t fault, std::size_t setting) {
      // The same numbering as in label() and at(). With 3 settings, fault 2 and setting 1 make
      // case 7, and 7 / 3 = 2 and 7 % 3 = 1 lead back.
      std::size_t index = fault * c.settings_.size() + setting;
      try {
        return parse_scenario(
            case_scenario_text(r, c.base_text_, c.settings_[setting].values, c.faults_[fault].flow), "its scenario");
      } catch (const ScenarioError& err) {
        r.fail("case " + std::to_string(index) + " (" + c.label(index) + "): " + err.what());
      }
    };
    // Paired with fault 0, a setting's number is also its case index, which is why k alone serves
    // in the messages below. Expectations are added in the same order as the settings, as
    // expectation() looks them up by setting.
    for (std::size_t k = 0; k < c.settings_.size(); ++k) {
      Scenario first = check(0, k);
      // Cases run side by side: a screenshot step in each would write one
      // file over another.
      for (const Step& step : first.steps)
        if (!step.screenshot_name.empty())
          r.fail(root["scenario"], "scenario: steps[" + std::to_string(step.index) +
                                       "] takes a screenshot; a campaign's cases run side by side and write no "
                                       "files (run that scenario with kestrel-sim)");
      c.expectations_.push_back(expect(c, first));
      const Expectation& e = c.expectations_.back();
      // The board must be settled before the final fresh_within stretch begins. With 20s per case
      // and a stretch of 1s, settling at 19s is just accepted and at 19.5s is refused.
      if (e.still_from + c.fresh_within > c.time)
        r.fail(root["time"], "case " + std::to_string(k) + " (" + c.label(k) + "): the board is settled only from " +
                                 format_time(e.still_from) + ", too late to judge its angles in the last " +
                                 format_time(c.fresh_within) + " of a case of " + format_time(c.time) +
                                 ": give each case more time");
    }
    // Starts at 1 because fault 0 was parsed with every setting above. 1073 faults and 20 settings
    // make 21460 cases but need only 20 + 1072 = 1092 parses.
    for (std::size_t f = 1; f < c.faults_.size(); ++f) {
      try {
        parse_scenario("faults: [" + c.faults_[f].flow + "]", "its scenario");
      } catch (const ScenarioError& err) {
        r.fail("case " + std::to_string(f * c.settings_.size()) + " (" + c.label(f * c.settings_.size()) +
               "): " + err.what());
      }
    }
    return c;
  } catch (const YAML::Exception& e) {
    // YAML errors raised anywhere above, also while joining text into cases, become campaign
    // errors that carry the position yaml-cpp reports.
    r.fail(e.mark, e.msg);
  }
}

// Does not check the index, so it must be below size(). It reads only the fault and setting lists,
// which lets read_campaign_text() use it in messages before the expectations exist.
std::string Campaign::label(std::size_t index) const {
  const FaultCase& f = faults_[index / settings_.size()];
  const Setting& s = settings_[index % settings_.size()];
  std::string label = f.label;
  if (!s.label.empty()) label += (label.empty() ? "" : " ") + s.label;
  return label.empty() ? "no fault" : label;
}

// Builds the case from scratch on each call and stores nothing in the campaign. The index is
// checked before it is used to reach into the lists.
Case Campaign::at(std::size_t index) const {
  if (index >= size()) throw CampaignError(origin + ": there is no case " + std::to_string(index));
  const FaultCase& f = faults_[index / settings_.size()];
  const Setting& s = settings_[index % settings_.size()];
  Case k;
  k.index = index;
  k.label = label(index);
  k.fault = f.flow;
  Reader r(origin);
  k.scenario_text = case_scenario_text(r, base_text_, s.values, f.flow);
  try {
    k.scenario = parse_scenario(k.scenario_text, "its scenario");
  } catch (const ScenarioError& err) {
    throw CampaignError(origin + ": case " + std::to_string(index) + " (" + k.label + "): " + err.what());
  }
  return k;
}

// The work is in read_campaign_text() because that is the function Campaign names as a friend, and
// so the one able to fill its private lists.
Campaign parse_campaign(const std::string& text, const std::string& origin, const std::string& base_dir) {
  return read_campaign_text(text, origin, base_dir);
}

Campaign load_campaign(const std::string& path) {
  std::string text;
  try {
    text = read_input_file(path, "campaign file", kMaxCampaignBytes);
  } catch (const InputFileError& e) {
    throw CampaignError(e.what());
  }
  // A bare file name has an empty parent path, and joining a scenario path to that leaves it
  // relative to the current directory.
  return parse_campaign(text, path, std::filesystem::path(path).parent_path().string());
}

std::optional<Shard> parse_shard(const std::string& text) {
  std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto digits = [](const std::string& s) {
    // Digits only, because stoul would also accept blanks and signs. At most six of them keeps the
    // value within range, so the conversions below cannot throw. A second slash, as in "1/2/3",
    // fails here too.
    return !s.empty() && s.size() < 7 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string i = text.substr(0, slash), n = text.substr(slash + 1);
  if (!digits(i) || !digits(n)) return std::nullopt;
  Shard s{static_cast<unsigned>(std::stoul(i)), static_cast<unsigned>(std::stoul(n))};
  // Indexes count from 0, so "3/4" is the last of four shards and "4/4" is refused. A count of 0
  // would make holds() divide by zero.
  if (s.count == 0 || s.index >= s.count) return std::nullopt;
  return s;
}

std::string digest(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned so that bytes from 0x80 up are not sign-extended into the upper bits of the
  // hash. The multiplication is meant to wrap at 64 bits, and the XOR must come before it for
  // FNV-1a.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  // Sixteen digits and the terminating zero. Leading zeros are printed, so the text has the same
  // length for every hash.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

}  // namespace kestrel::sim::campaign
