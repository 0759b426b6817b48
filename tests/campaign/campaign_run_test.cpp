// Campaigns run on the real firmware image: the fixed sample of the start-up
// sweep is classified, a wrong truth is caught, and the shards of a run merge
// to the unsharded run's report byte for byte through the command line.
//
// These check the classification machinery; which refused transfer ends in
// which class is the firmware's business (the full sweep is a tool run).
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "sim/campaign/campaign.h"
#include "sim/campaign/report.h"
#include "sim/campaign/runner.h"

namespace kestrel::sim::campaign {
namespace {

const std::string kFirmware = std::string(KESTREL_FIRMWARE_DIR) + "/kestrel.elf";
const std::string kSample = std::string(KESTREL_SOURCE_DIR) + "/scenarios/campaigns/startup-nack-sample.yaml";

std::map<std::string, CaseResult> by_label(const std::vector<CaseResult>& results) {
  std::map<std::string, CaseResult> m;
  for (const auto& r : results) m[r.label] = r;
  return m;
}

TEST(CampaignRun, StartupSampleIsClassified) {
  Campaign campaign = load_campaign(kSample);
  ElfImage image = ElfImage::load(kFirmware);
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < campaign.size(); ++i) all.push_back(i);
  auto results = by_label(run_cases(image, campaign, all, 4));
  ASSERT_EQ(results.size(), campaign.size());

  EXPECT_EQ(results["sensor_absent"].cls, Class::VisibleFailure);
  EXPECT_EQ(results["sensor_absent"].detail, "no-sensor path");
  EXPECT_EQ(results["sensor_absent"].ended, "main returned");

  const CaseResult& healthy = results["nack_address transfer=1000000"];
  EXPECT_EQ(healthy.cls, Class::Correct) << healthy.detail;
  ASSERT_TRUE(healthy.angles.has_value());
  EXPECT_LT(attitude_error(*healthy.angles, healthy.truth), 0.5);

  // Each refusal of a start-up transfer ends in one of the three ways a run
  // of this firmware can end that keeps printing; which one is not checked.
  for (int transfer : {1, 400, 812, 859, 860, 1011, 1012, 1033}) {
    const CaseResult& r = results["nack_address transfer=" + std::to_string(transfer)];
    SCOPED_TRACE(r.label + ": " + r.detail);
    EXPECT_EQ(r.ended, "time limit");
    EXPECT_TRUE(r.cls == Class::Correct || r.cls == Class::VisibleFailure || r.cls == Class::WrongResult);
  }
}

TEST(CampaignRun, WrongTruthTurnsTheHealthyRunIntoAWrongResult) {
  Campaign campaign = parse_campaign(
      "scenario: ../demo.yaml\ntime: 3s\nfaults: [ { kind: nack_address, transfer: 1000000 } ]",
      "healthy.yaml", std::filesystem::path(kSample).parent_path().string());
  ElfImage image = ElfImage::load(kFirmware);
  Observation o = run_case(image, campaign, campaign.at(0));
  Expectation e = campaign.expectation(0);

  Verdict right = classify(o, e);
  EXPECT_EQ(right.cls, Class::Correct) << right.detail;

  for (auto skew : {&Attitude::pitch, &Attitude::roll, &Attitude::yaw}) {
    Expectation wrong = e;
    wrong.truth.*skew += 2.0;
    Verdict v = classify(o, wrong);
    EXPECT_EQ(v.cls, Class::WrongResult) << v.detail;
    // Off by the skew, give or take the firmware's own error at 3 s.
    std::size_t at = v.detail.find("(off by ");
    ASSERT_NE(at, std::string::npos) << v.detail;
    EXPECT_NEAR(std::stod(v.detail.substr(at + 8)), 2.0, 0.05) << v.detail;
  }
  // A tolerance tighter than the firmware's accuracy is a wrong result too.
  Expectation strict = e;
  strict.tolerance_deg = 1e-9;
  EXPECT_EQ(classify(o, strict).cls, Class::WrongResult);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run_tool(const std::string& args) {
  std::string command = std::string(KESTREL_CAMPAIGN_TOOL) + " " + args + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A campaign carries out its scenario's steps as kestrel-sim does: a step
// that does not hold makes a case that would be correct a wrong result, a
// failed wait skips what follows it and the case still runs its whole time,
// and a worse class (here the no-sensor path) stands.
TEST(CampaignRun, ScenarioStepsRunInEveryCaseAndAFailedStepIsAWrongResult) {
  struct Row {
    const char* name;
    std::string faults;
    std::string steps;
    Class cls;
    std::string detail;  // found in the case's detail
  };
  const Row rows[] = {
      {"steps that hold", "", R"([ { wait_serial: "ID is 104", timeout: 3s }, { at: 200ms, expect_serial: "Pitch is:" } ])",
       Class::Correct, "pitch/roll/yaw"},
      {"an expectation that does not hold", "", R"([ { at: 2500ms, expect_serial: "Yaw is:999" } ])",
       Class::WrongResult, "steps[0] expect_serial \"Yaw is:999\" at 2.500000 s: expected serial text not seen"},
      {"a wait that times out", "",
       R"([ { wait_serial: "never printed", timeout: 1s }, { at: 0s, expect_serial: "also never" } ])",
       Class::WrongResult, "steps[0] wait_serial \"never printed\": \"never printed\" not seen within 1.000000 s"},
      {"a worse class stands", "faults: [ { kind: sensor_absent } ]",
       R"([ { at: 2500ms, expect_serial: "Yaw is:999" } ])", Class::VisibleFailure, "no-sensor path"},
  };
  ElfImage image = ElfImage::load(kFirmware);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Campaign campaign = parse_campaign(
        "scenario: { steps: " + row.steps + " }\ntime: 3s\n" + row.faults, "steps.yaml");
    std::vector<CaseResult> results = run_cases(image, campaign, {0}, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].cls, row.cls) << results[0].detail;
    EXPECT_NE(results[0].detail.find(row.detail), std::string::npos) << results[0].detail;
    if (row.cls == Class::WrongResult) {
      EXPECT_EQ(results[0].ended, "time limit");
      EXPECT_NEAR(results[0].ended_at_s, 3.0, 1e-6);
    }
  }
  // A screenshot in every case would write one file over another.
  try {
    parse_campaign("scenario: { steps: [ { at: 1s, screenshot: s.png } ] }\ntime: 3s\n", "shot.yaml");
    ADD_FAILURE() << "a screenshot step was taken";
  } catch (const CampaignError& e) {
    EXPECT_NE(std::string(e.what()).find("steps[0] takes a screenshot"), std::string::npos) << e.what();
  }
}

TEST(CampaignRun, MergedShardsEqualTheUnshardedRunByteForByte) {
  auto dir = std::filesystem::temp_directory_path() / ("kestrel-campaign-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = [&](const char* name) { return (dir / name).string(); };
  {
    std::ofstream c(file("small.yaml"));
    c << "name: small\nscenario: " << KESTREL_SOURCE_DIR << "/scenarios/demo.yaml\ntime: 3s\n"
      << "faults:\n  - { kind: nack_address, transfer: [1, 812, 1000000] }\n  - { kind: sensor_absent }\n";
  }
  std::string common = file("small.yaml") + " --firmware " + kFirmware;
  int whole = run_tool("run " + common + " -j 3 --json " + file("whole.json") + " --junit " + file("whole.xml") +
                       " --table " + file("whole.txt"));
  ASSERT_TRUE(whole == 0 || whole == 1) << "exit " << whole;
  // A shard fails when one of its own cases fails: together they fail as the whole run does.
  // The shards share one folder for their pages' case files.
  const int s1 = run_tool("run " + common + " -j 1 --shard 1/2 --json " + file("s1.json") + " --html " + file("html"));
  const int s0 = run_tool("run " + common + " -j 1 --shard 0/2 --json " + file("s0.json") + " --html " + file("html"));
  ASSERT_EQ(std::max(s0, s1), whole);
  EXPECT_NE(slurp(file("s0.json")), slurp(file("whole.json")));

  EXPECT_EQ(run_tool("merge " + file("s1.json") + " " + file("s0.json") + " -o " + file("merged.json") +
                     " --junit " + file("merged.xml") + " --table " + file("merged.txt") + " --html " + file("html")),
            whole);
  EXPECT_EQ(slurp(file("merged.json")), slurp(file("whole.json")));
  EXPECT_EQ(slurp(file("merged.xml")), slurp(file("whole.xml")));
  EXPECT_EQ(slurp(file("merged.txt")), slurp(file("whole.txt")));
  CampaignReport r = report_from_json(slurp(file("merged.json")), "merged.json");
  EXPECT_EQ(r.cases.size(), 4u);
  EXPECT_FALSE(r.shard.has_value());

  // The merged page charts every case in its class's colour and links each
  // to the plot and serial log its shard wrote; a case's plot marks its fault.
  std::string page = slurp(file("html/index.html"));
  for (const CaseResult& c : r.cases) {
    std::string n = std::to_string(c.index);
    EXPECT_NE(page.find("<a href=\"cases/" + n + ".svg\"><rect"), std::string::npos) << "case " << n;
    EXPECT_TRUE(std::filesystem::exists(file(("html/cases/" + n + "-serial.txt").c_str()))) << "case " << n;
    std::string plot = slurp(file(("html/cases/" + n + ".svg").c_str()));
    // Transfer 1000000 is never reached; the other faults strike.
    EXPECT_EQ(plot.find("class=\"mark fault\"") != std::string::npos, c.label != "nack_address transfer=1000000")
        << c.label;
  }
  EXPECT_NE(page.find("nack_address by transfer"), std::string::npos);
  std::size_t cells = 0;
  for (std::size_t at = page.find("<rect "); at != std::string::npos; at = page.find("<rect ", at + 1)) ++cells;
  EXPECT_EQ(cells, r.cases.size());
  // The page of the merge is the page of the unsharded run.
  EXPECT_EQ(run_tool("run " + common + " -j 3 --json " + file("again.json") + " --html " + file("whole-html")), whole);
  EXPECT_EQ(slurp(file("whole-html/index.html")), page);

  // A shard left out, and bad input, are errors of the tool (exit 3).
  EXPECT_EQ(run_tool("merge " + file("s1.json") + " -o " + file("partial.json")), 3);
  EXPECT_FALSE(std::filesystem::exists(file("partial.json")));
  EXPECT_EQ(run_tool("run " + common + " --shard 2/2"), 3);
  std::filesystem::remove_all(dir);
}

struct ToolResult {
  int code;
  std::string said;  // stdout and stderr
};

ToolResult tool(const std::string& args) {
  std::string command = std::string(KESTREL_CAMPAIGN_TOOL) + " " + args + " 2>&1";
  ToolResult r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.said.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Every error of the command line is refused with exit 3 and a message that
// says what is wrong, before any case runs (a case here would take seconds,
// and the list of what ran is on stderr).
TEST(CampaignRun, CommandLineErrorsExitThreeBeforeAnyCase) {
  auto dir = std::filesystem::temp_directory_path() / ("kestrel-campaign-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "folder");
  auto file = [&](const std::string& name) { return (dir / name).string(); };
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(file(name)) << text; };
  const std::string demo = std::string(KESTREL_SOURCE_DIR) + "/scenarios/demo.yaml";
  write("ok.yaml", "scenario: " + demo + "\ntime: 2s\nfaults: [ { kind: sensor_absent } ]\n");
  write("folder-scenario.yaml", "scenario: folder\ntime: 2s\n");
  write("device-scenario.yaml", "scenario: /dev/zero\ntime: 2s\n");
  write("no-faults.yaml", "scenario: " + demo + "\ntime: 2s\nfaults: []\n");
  const std::string ok = file("ok.yaml") + " --firmware " + kFirmware;
  struct Row {
    std::string args;
    std::string message;
  };
  const Row rows[] = {
      // A campaign whose scenario is a folder was listed and run (exit 0).
      {"list " + file("folder-scenario.yaml"), "the scenario file is a folder, not a file"},
      {"run " + file("folder-scenario.yaml") + " --firmware " + kFirmware, "the scenario file is a folder"},
      // A device hung the reader and took gigabytes.
      {"list " + file("device-scenario.yaml"), "the scenario file is a device, not a file"},
      {"list /dev/zero", "the campaign file is a device"},
      {"list " + file("folder"), "the campaign file is a folder"},
      {"list " + file("no-faults.yaml"), "faults: an empty list gives no cases"},
      // The option library's own codes (105, 106, 109) are not ours.
      {"run " + ok + " -j abc", "-j"},
      {"run " + ok + " -j 0", "-j"},
      {"run " + ok + " --no-such-option", "no-such-option"},
      {"frobnicate", "A subcommand is required"},
      {"", "A subcommand is required"},
      {"run", "campaign is required"},
      {"run " + ok + " --shard 2/2", "--shard: '2/2' is not i/N"},
      {"run " + file("ok.yaml") + " --firmware " + file("folder"), "the firmware file is a folder"},
      // Outputs are checked before the first case.
      {"run " + ok + " --junit " + file("missing/r.xml"), "--junit: " + file("missing/r.xml") + ": the folder"},
      {"run " + ok + " --json " + file("folder"), "--json: " + file("folder") + ": is a folder"},
      {"merge " + file("ok.yaml") + " -o " + file("m.json"), "not JSON"},
      {"merge /dev/zero -o " + file("m.json"), "the campaign report is a device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    ToolResult r = tool(row.args);
    EXPECT_EQ(r.code, 3) << r.said;
    EXPECT_NE(r.said.find(row.message), std::string::npos) << r.said;
    EXPECT_EQ(r.said.find(" cases of "), std::string::npos) << "a case ran: " << r.said;
  }
  std::filesystem::remove_all(dir);
}

// A report that cannot be written says why and fails the run; -j never
// starts more threads than there are cases.
TEST(CampaignRun, OutputThatCannotBeWrittenSaysWhyAndFails) {
  auto dir = std::filesystem::temp_directory_path() / ("kestrel-campaign-out-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string campaign = (dir / "c.yaml").string();
  std::ofstream(campaign) << "scenario: " << KESTREL_SOURCE_DIR << "/scenarios/demo.yaml\ntime: 2s\n"
                          << "faults: [ { kind: sensor_absent }, { kind: flash_erased } ]\n";
  std::string json = (dir / "r.json").string();
  std::ofstream(json) << "the report of an earlier run\n";
  ToolResult r = tool("run " + campaign + " --firmware " + kFirmware + " -j 4096 --junit /dev/full --json " + json);
  EXPECT_EQ(r.code, 3) << r.said;
  EXPECT_NE(r.said.find("on 2 threads"), std::string::npos) << r.said;
  EXPECT_NE(r.said.find("--junit: /dev/full: writing failed: No space left on device"), std::string::npos) << r.said;
  // The JSON report could be written: it replaced the old one whole.
  EXPECT_EQ(report_from_json(slurp(json), json).cases.size(), 2u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2) << "no temporary file left behind";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrel::sim::campaign
