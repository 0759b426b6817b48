// Campaign files: how templates expand into cases, what each case is judged
// against, shards, and the errors for bad files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/campaign/campaign.h"

namespace kestrel::sim::campaign {
namespace {

const std::string kDemo = std::string(KESTREL_SOURCE_DIR) + "/scenarios/demo.yaml";

// A folder of files for one test, removed after it.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrel-campaign-file-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }

 private:
  std::filesystem::path dir_;
};

// A campaign over an inline scenario of a board lying still.
Campaign still_campaign(const std::string& rest) {
  return parse_campaign("name: t\nscenario: { name: still }\ntime: 3s\n" + rest, "t.yaml");
}

std::vector<std::string> labels(const Campaign& c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.size(); ++i) out.push_back(c.label(i));
  return out;
}

TEST(CampaignFile, TemplatesExpandIntoCasesInOrder) {
  struct Row {
    const char* yaml;
    std::vector<std::string> labels;
  };
  const Row rows[] = {
      {"faults: [ { kind: nack_address, transfer: { from: 3, to: 5 } } ]",
       {"nack_address transfer=3", "nack_address transfer=4", "nack_address transfer=5"}},
      {"faults: [ { kind: nack_address, transfer: { from: 1, to: 10, step: 4 } } ]",
       {"nack_address transfer=1", "nack_address transfer=5", "nack_address transfer=9"}},
      // Lists and several swept keys: every combination, the last key fastest.
      {"faults: [ { kind: fifo_corruption, at: [1s, 2s], byte: [0, 3], mask: 0x20 } ]",
       {"fifo_corruption at=1s byte=0 mask=0x20", "fifo_corruption at=1s byte=3 mask=0x20",
        "fifo_corruption at=2s byte=0 mask=0x20", "fifo_corruption at=2s byte=3 mask=0x20"}},
      // Durations: exact, in seconds.
      {"faults: [ { kind: sda_stuck_low, at: { from: 1s, to: 2s, step: 250ms } } ]",
       {"sda_stuck_low at=1s", "sda_stuck_low at=1.25s", "sda_stuck_low at=1.5s", "sda_stuck_low at=1.75s",
        "sda_stuck_low at=2s"}},
      // Templates one after the other; vary multiplies them, faults outermost.
      {"faults: [ { kind: sensor_absent }, { kind: nack_address, transfer: [7, 8] } ]\n"
       "vary: { sensor.noise.seed: [1, 2] }",
       {"sensor_absent sensor.noise.seed=1", "sensor_absent sensor.noise.seed=2",
        "nack_address transfer=7 sensor.noise.seed=1", "nack_address transfer=7 sensor.noise.seed=2",
        "nack_address transfer=8 sensor.noise.seed=1", "nack_address transfer=8 sensor.noise.seed=2"}},
      {"", {"no fault"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    Campaign c = still_campaign(row.yaml);
    EXPECT_EQ(labels(c), row.labels);
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c.at(i).index, i);
  }
}

TEST(CampaignFile, EachCaseScenarioIsTheBasePlusItsFaultAndSettings) {
  Campaign c = parse_campaign(
      "scenario: { sensor: { noise: { gyro_dps: 0.1 } }, faults: [ { kind: flash_erased } ],"
      " steps: [ { at: 1s, expect_serial: never } ] }\n"
      "time: 3s\n"
      "faults: [ { kind: nack_address, transfer: [12, 13] }, { kind: sda_stuck_low, at: 2500ms } ]\n"
      "vary: { sensor.noise.seed: { from: 4, to: 5 }, sensor.temperature_c: 40 }",
      "t.yaml");
  ASSERT_EQ(c.size(), 6u);
  const Case k = c.at(3);  // transfer 13, seed 5
  EXPECT_EQ(k.label, "nack_address transfer=13 sensor.noise.seed=5");
  EXPECT_EQ(k.fault, "{kind: nack_address, transfer: 13}");
  ASSERT_EQ(k.scenario.faults.size(), 2u);
  EXPECT_EQ(k.scenario.faults[1].kind, Fault::Kind::NackAddress);
  EXPECT_EQ(k.scenario.faults[1].transfer, 13u);
  EXPECT_TRUE(k.scenario.flash_erased()) << "the base scenario's own faults stay";
  EXPECT_EQ(k.scenario.sensor.noise_seed, 5u);
  EXPECT_DOUBLE_EQ(k.scenario.sensor.gyro_noise_dps, 0.1);
  EXPECT_DOUBLE_EQ(k.scenario.sensor.temperature_c, 40);
  EXPECT_EQ(k.scenario.steps.size(), 1u) << "every case carries out the base scenario's steps";
  const Case last = c.at(5);
  const Fault& stuck = last.scenario.faults.back();
  EXPECT_EQ(stuck.kind, Fault::Kind::SdaStuckLow);
  EXPECT_EQ(stuck.at, cycles_from_ms(2500));
}

TEST(CampaignFile, TruthIsTheScenarioAttitudeOnceTheBoardIsStill) {
  // The demo scenario ends at pitch 20, roll -10, yaw 30 and last moves at 7 s.
  std::string head = "scenario: " + kDemo + "\n";
  Campaign full = parse_campaign(head + "time: 20s\n", "t.yaml");
  Expectation e = full.expectation(0);
  EXPECT_NEAR(e.truth.pitch, 20, 1e-9);
  EXPECT_NEAR(e.truth.roll, -10, 1e-9);
  EXPECT_NEAR(e.truth.yaw, 30, 1e-9);
  EXPECT_EQ(e.still_from, cycles_from_ms(7500));
  EXPECT_DOUBLE_EQ(e.tolerance_deg, 0.5);

  // Ending before the motion starts, the board is level and still throughout.
  Campaign early = parse_campaign(head + "time: 3s\n", "t.yaml");
  e = early.expectation(0);
  EXPECT_NEAR(e.truth.pitch, 0, 1e-9);
  EXPECT_NEAR(e.truth.yaw, 0, 1e-9);
  EXPECT_EQ(e.still_from, cycles_from_ms(500));

  // A tap moves the board too; a fixed truth and tolerance override.
  Campaign tapped = parse_campaign(
      "scenario: { taps: [ { at: 2s, axis: z } ] }\ntime: 4s\n"
      "truth: { attitude: { pitch: 1, roll: 2, yaw: 3 }, tolerance_deg: 0.1, settle: 200ms }",
      "t.yaml");
  e = tapped.expectation(0);
  EXPECT_EQ(e.still_from, cycles_from_ms(2010 + 200));
  EXPECT_EQ(e.truth.roll, 2);
  EXPECT_DOUBLE_EQ(e.tolerance_deg, 0.1);
}

TEST(CampaignFile, BadFilesAreRefusedWithWhereAndWhat) {
  struct Row {
    std::string yaml;
    std::string message;
  };
  const std::string ok = "scenario: { name: s }\ntime: 3s\n";
  const Row rows[] = {
      {ok + "fautls: []", "unknown key 'fautls'"},
      {"scenario: { name: s }", "time: the board time of each case is required"},
      {"time: 3s", "scenario: a base scenario"},
      {ok + "faults: [ { kind: nack_address, transfer: { from: 5, to: 2 } } ]", "'to' is below 'from'"},
      {ok + "faults: [ { kind: nack_address, transfer: [] } ]", "an empty list gives no cases"},
      // An empty fault list is refused as an empty vary list is (it used to
      // give 0 cases and exit 0).
      {ok + "faults: []", "3:9: faults: an empty list gives no cases"},
      {ok + "vary: { sensor.noise.seed: [] }", "an empty list gives no cases"},
      {ok + "vary: {}", "an empty mapping varies nothing"},
      {ok + "vary: { faults: [] }", "faults go under the campaign's 'faults'"},
      // The shared reader: duplicate keys anywhere, with line and column.
      {ok + "time: 4s", "3:1: duplicate key 'time'"},
      {ok + "faults: [ { kind: sensor_absent, kind: nack_address } ]", "3:34: duplicate key 'kind' in faults[0]"},
      {"scenario: { name: s, sensor: { present: true, present: false } }\ntime: 3s", "duplicate key 'present' in scenario.sensor"},
      {ok + "truth: { tolerance_deg: x }", "truth.tolerance_deg: expected a number, got 'x'"},
      {ok + "fresh_within: 0s", "fresh_within: must be above 0"},
      {ok + "faults: [ { kind: sda_stuck_low, at: { from: 1s, to: 2s } } ]", "a range of durations needs a step"},
      {ok + "faults: [ { transfer: 5 } ]", "expected a mapping with a kind"},
      // The scenario reader's own complaint, for the case that has it.
      {ok + "faults: [ { kind: nack_adress, transfer: [1, 2] } ]", "case 0 (nack_adress transfer=1)"},
      {ok + "vary: { name.x: 1 }", "'name' is not a mapping"},
      {ok + "truth: { tolerance_deg: 0 }", "must be above 0"},
      {"scenario: " + kDemo + "\ntime: 7s", "the board is settled only from 7.500000 s"},
      {"scenario: no-such-file.yaml\ntime: 3s", "no-such-file.yaml: cannot open the scenario file"},
      {"scenario: [\ntime: 3s", "YAML syntax error"},
      {ok + "serial: { angles: 'p=(\\S+)' }", "serial.angles: needs 3 capture groups (pitch, roll, yaw)"},
      {ok + "serial: { fresh: 'ok(' }", "serial.fresh: 'ok(' is not a regular expression"},
      {ok + "serial: { fresh_skip: 1.5 }", "serial.fresh_skip: expected a whole number"},
      {ok + "serial: { angle: x }", "unknown key 'angle'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    try {
      parse_campaign(row.yaml, "bad.yaml");
      ADD_FAILURE() << "accepted";
    } catch (const CampaignError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
  }
}

TEST(CampaignFile, ShardsSplitTheCasesEvenlyAndWithoutOverlap) {
  const struct {
    const char* text;
    bool ok;
  } specs[] = {{"0/1", true}, {"2/3", true}, {"3/3", false}, {"1/0", false}, {"-1/2", false}, {"1", false},
               {"a/2", false}, {"1/2/3", false}, {"", false}};
  for (const auto& s : specs) EXPECT_EQ(parse_shard(s.text).has_value(), s.ok) << s.text;

  std::vector<int> seen(10, 0);
  for (unsigned i = 0; i < 3; ++i) {
    Shard s = *parse_shard(std::to_string(i) + "/3");
    std::size_t mine = 0;
    for (std::size_t k = 0; k < seen.size(); ++k)
      if (s.holds(k)) ++seen[k], ++mine;
    EXPECT_GE(mine, 3u);
    EXPECT_LE(mine, 4u);
  }
  EXPECT_EQ(seen, std::vector<int>(10, 1));
}

// A report names its campaign by the digest of the campaign file and of the
// scenario file it names: a change to either is a different campaign.
TEST(CampaignFile, DigestCoversTheCampaignFileAndItsScenarioFile) {
  TempDir dir;
  dir.write("base.yaml", "name: base\n");
  dir.write("c.yaml", "scenario: base.yaml\ntime: 3s\nfaults: [ { kind: nack_address, transfer: [1, 2] } ]\n");
  std::string first = load_campaign(dir.path("c.yaml")).digest;
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(load_campaign(dir.path("c.yaml")).digest, first);
  dir.write("base.yaml", "name: base\nsensor: { temperature_c: 30 }\n");
  std::string second = load_campaign(dir.path("c.yaml")).digest;
  EXPECT_NE(second, first);
  dir.write("c.yaml", "scenario: base.yaml\ntime: 3s\nfaults: [ { kind: nack_address, transfer: [1, 3] } ]\n");
  EXPECT_NE(load_campaign(dir.path("c.yaml")).digest, second);
  EXPECT_EQ(digest(""), "cbf29ce484222325");
}

// The firmware's wording, when a campaign gives it; today's wording otherwise.
TEST(CampaignFile, SerialPatternsAreReadWithTheDefaultsForWhatIsLeftOut) {
  Campaign worded = still_campaign("faults: [ { kind: nack_address, transfer: [1, 2] } ]\n"
                                   "serial: { fresh: '^read ok$', fresh_skip: 0 }");
  EXPECT_EQ(worded.serial.fresh, "^read ok$");
  EXPECT_EQ(worded.serial.fresh_skip, 0u);
  EXPECT_EQ(worded.serial.angles, SerialPatterns{}.angles);
  EXPECT_EQ(still_campaign("").serial.failure, SerialPatterns{}.failure);
}

// Files are read with the same checks as kestrel-sim's: a folder, a device
// or an oversized file is refused by name before it is read (a device used
// to hang the reader, and /dev/zero to take gigabytes).
TEST(CampaignFile, InputFilesAreCheckedBeforeTheyAreRead) {
  TempDir dir;
  dir.write("base.yaml", "name: base\n");
  std::filesystem::create_directory(dir.path("folder"));
  dir.write("big.yaml", "name: big\n#" + std::string(kMaxCampaignBytes, 'x') + "\n");
  struct Row {
    std::string campaign;  // the campaign file's text, or a path to load
    std::string message;
  };
  const Row rows[] = {
      {"scenario: folder\ntime: 3s\n", "the scenario file is a folder, not a file"},
      {"scenario: /dev/zero\ntime: 3s\n", "the scenario file is a device, not a file"},
      {"scenario: big.yaml\ntime: 3s\n", "more than the 1 MiB a scenario file may have"},
      {"scenario: missing.yaml\ntime: 3s\n", "cannot open the scenario file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.campaign);
    dir.write("c.yaml", row.campaign);
    try {
      load_campaign(dir.path("c.yaml"));
      ADD_FAILURE() << "accepted";
    } catch (const CampaignError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(dir.path("c.yaml") + ":1:11: scenario: ", 0), 0u) << e.what();
    }
  }
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {dir.path("folder"), "the campaign file is a folder"},
           {"/dev/zero", "the campaign file is a device"},
           {dir.path("big.yaml"), "more than the 1 MiB a campaign file may have"}}) {
    try {
      load_campaign(path);
      ADD_FAILURE() << path << " accepted";
    } catch (const CampaignError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// 20,000 transfer values used to take 293 s and 23 GB to list: the cases are
// made one at a time now, so memory grows with the number of values and
// time with the number of cases, and the bound comes with a clear message.
TEST(CampaignFile, ManyCasesCostLinearlyAndTooManyAreRefused) {
  std::string values;
  for (int i = 1; i <= 20000; ++i) values += (i > 1 ? ", " : "") + std::to_string(i);
  Campaign c = still_campaign("faults: [ { kind: nack_address, transfer: [" + values + "] } ]\n"
                              "vary: { sensor.noise.seed: [1, 2, 3, 4, 5] }");
  ASSERT_EQ(c.size(), 100000u);
  EXPECT_EQ(c.label(99999), "nack_address transfer=20000 sensor.noise.seed=5");
  const Case last = c.at(99999);
  ASSERT_EQ(last.scenario.faults.size(), 1u);
  EXPECT_EQ(last.scenario.faults[0].transfer, 20000u);
  EXPECT_EQ(last.scenario.sensor.noise_seed, 5u);

  const std::pair<std::string, std::string> rows[] = {
      {"faults: [ { kind: nack_address, transfer: { from: 1, to: 100001 } } ]",
       "faults[0].transfer gives 100001 cases, more than the 100000 a campaign may have"},
      {"faults: [ { kind: nack_address, transfer: { from: 0, to: 9223372036854775807 } } ]",
       "gives 9223372036854775808 cases"},
      {"faults: [ { kind: sda_stuck_low, at: { from: 1us, to: 86400s, step: 1us } } ]", "more than the 100000"},
      {"faults: [ { kind: nack_data, transfer: { from: 1, to: 1000 }, byte: { from: 0, to: 1000 } } ]",
       "faults[0] gives 1001000 cases"},
      {"faults: [ { kind: nack_address, transfer: { from: 1, to: 1000 } } ]\nvary: { sensor.noise.seed: { from: 1, to: 1000 } }",
       "faults times vary gives 1000000 cases"},
  };
  for (const auto& [yaml, message] : rows) {
    SCOPED_TRACE(yaml);
    try {
      still_campaign(yaml);
      ADD_FAILURE() << "accepted";
    } catch (const CampaignError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrel::sim::campaign
