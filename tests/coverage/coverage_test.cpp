// Firmware coverage from real runs of the flashed image: which branches of
// main and of the sensor's start-up a scenario reaches, skipped delay calls
// counted as executed, campaign totals, the tracefile format as lcov's own
// tools read it, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/base/duration.h"
#include "sim/campaign/campaign.h"
#include "sim/campaign/runner.h"
#include "sim/coverage/coverage.h"
#include "sim/coverage/lcov.h"
#include "tests/coverage/tracefile.h"
#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;
using sim::coverage::CodeMap;

const std::string kSource = KESTREL_SOURCE_DIR;
// This path is both the file line_of opens and the key looked up in a Tracefile, so it must be
// spelled exactly as the tracefile's SF: records spell it; otherwise files.at() throws.
const std::string kMain = kSource + "/firmware/User/main.cpp";
const std::string kDriver = kSource + "/firmware/User/dmp/inv_mpu.cpp";

// Built on the first call and then shared, so every recorder and tracefile here is based on the
// same map and their counts can be compared element by element.
const CodeMap& flashed_map() {
  static const CodeMap map = CodeMap::of(firmware_file("kestrel.elf"));
  return map;
}

// Runs the flashed image with a scenario file of scenarios/ for `time` and
// returns its coverage.
Tracefile covered_run(const std::string& scenario, const std::string& time) {
  BoardHarness h(sim::load_scenario(kSource + "/scenarios/" + scenario), firmware_file("kestrel.elf"));
  // Attached before the board runs, so start-up is counted too: the checks that main was entered
  // exactly once depend on it.
  sim::coverage::Recorder recorder(h.board().cpu(), flashed_map());
  // The parsed result is dereferenced directly, so `time` has to be a duration that parse_duration
  // accepts, such as "1s".
  h.board().run_until(*sim::parse_duration(time));
  return parse_tracefile(sim::coverage::lcov_tracefile(flashed_map(), recorder.counts()));
}

TEST(ScenarioCoverage, SensorAbsentBranchOfMainOnlyWithoutTheSensor) {
  Tracefile absent = covered_run("sensor-absent.yaml", "1s");
  Tracefile demo = covered_run("demo.yaml", "3s");
  // Looking lines up by their text keeps the test valid when main.cpp shifts. line_of returns the
  // first match and throws if there is none, so the text must not occur earlier in the file.
  int no_sensor = line_of(kMain, "printf(\"\\r\\n没有检测到MPU6050传感器");
  int red = line_of(kMain, "LED_RED;");
  int id_line = line_of(kMain, "printf(\"ID is %d\\n\"");
  EXPECT_EQ(absent.line(kMain, no_sensor), 1u);
  EXPECT_EQ(absent.line(kMain, red), 1u);
  EXPECT_EQ(absent.line(kMain, id_line), 0u);
  EXPECT_EQ(demo.line(kMain, no_sensor), 0u);
  EXPECT_EQ(demo.line(kMain, red), 0u);
  EXPECT_GT(demo.line(kMain, id_line), 10u);
  EXPECT_EQ(absent.function(kMain, "main"), 1u);
  EXPECT_EQ(demo.function(kMain, "main"), 1u);

  // The test of the sensor's identity went one way in each run: per
  // conditional instruction of that line, the outcome one run took the
  // other never took.
  int identity = line_of(kMain, "if (MPU6050_getDeviceID() == kMpu6050Id)");
  auto a = absent.branches(kMain, identity), d = demo.branches(kMain, identity);
  // branches() returns an empty vector for a line without branch records, and the loop below would
  // then pass without checking anything.
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), d.size());
  // Outcomes come in pairs, one pair per conditional instruction. With a = {0, 1} and d = {1, 0},
  // each run has one zero in its pair, and a's zero stands where d has a count, so both
  // expectations hold.
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    // A "-" in the tracefile is parsed as an empty optional, so presence is checked before the
    // counts are dereferenced.
    ASSERT_TRUE(a[i] && a[i + 1] && d[i] && d[i + 1]) << "the identity test ran in both";
    EXPECT_TRUE((*a[i] == 0) != (*a[i + 1] == 0)) << "one outcome per single run";
    EXPECT_EQ(*a[i] == 0, *d[i] != 0) << "opposite outcomes";
  }
}

TEST(ScenarioCoverage, SelfTestFailureBranch) {
  // The optimiser left "return SELF_TEST_FAILED;" no statement row of its
  // own (gdb cannot stop there); its one instruction still counts.
  Tracefile failing = covered_run("self-test-failure.yaml", "2s");
  Tracefile demo = covered_run("demo.yaml", "2s");
  int failed = line_of(kDriver, "return SELF_TEST_FAILED;");
  int bias_set = line_of(kDriver, "printf(\"setting bias succesfully");
  EXPECT_EQ(failing.line(kDriver, failed), 1u);
  EXPECT_EQ(failing.line(kDriver, bias_set), 0u);
  EXPECT_EQ(demo.line(kDriver, failed), 0u);
  EXPECT_EQ(demo.line(kDriver, bias_set), 1u);
  EXPECT_EQ(failing.function(kDriver, "run_self_test"), 1u);
  EXPECT_EQ(demo.function(kDriver, "run_self_test"), 1u);
  // Only the difference is fixed: if the demo run enters the function twice, the failing run must
  // enter it once. The counts are unsigned, so a demo count of 0 would wrap round and fail the
  // comparison.
  EXPECT_EQ(failing.function(kDriver, "mpu_set_dmp_state"), demo.function(kDriver, "mpu_set_dmp_state") - 1)
      << "the failed start-up never switches the DMP on";
}

// A skipped delay call credits the instructions its measured call ran: the
// counts are those of a run that steps through every delay loop.
TEST(ScenarioCoverage, SkippedDelayCallsCountAsExecuted) {
  sim::ElfImage image = sim::ElfImage::load(firmware_file("kestrel.elf"));
  // Each call builds its own board from the shared image, so the two runs differ only in
  // skip_delay_loops. The lambda returns the counts by value, so they outlive the recorder.
  auto counts = [&](bool skip) {
    sim::BoardOptions options;
    options.scenario = sim::load_scenario(kSource + "/scenarios/demo.yaml");
    options.glyph_image = glyph_image_file();
    options.skip_delay_loops = skip;
    sim::Board board(image, options);
    sim::coverage::Recorder recorder(board.cpu(), flashed_map());
    // Both runs stop at the same board time, so equal counts also require a skipped call to take
    // as long as a stepped one; otherwise one run would get further into the firmware.
    board.run_until(sim::cycles_from_ms(400));
    // Without this, a run that skipped nothing would match the stepped run trivially.
    if (skip) EXPECT_GT(board.cpu().delays_skipped(), 100u);
    return recorder.counts();
  };
  sim::CoverageCounts skipped = counts(true), stepped = counts(false);
  EXPECT_EQ(skipped.reached, stepped.reached);
  // Lines need only the reached counts, but branch outcomes also need how often an instruction
  // retired without effect, so both arrays have to agree.
  EXPECT_EQ(skipped.not_taken, stepped.not_taken);
}

// A campaign's counts are the sum of its cases' counts.
TEST(CampaignCoverage, TotalIsTheSumOfTheCases) {
  using namespace sim::campaign;
  Campaign campaign = load_campaign(kSource + "/scenarios/campaigns/startup-nack-sample.yaml");
  // Set on the campaign itself, so run_cases and the single run_case calls below simulate the same
  // span.
  campaign.time = sim::cycles_from_ms(300);
  sim::ElfImage image = sim::ElfImage::load(firmware_file("kestrel.elf"));
  std::vector<std::size_t> cases{0, campaign.size() - 1};  // a refused transfer, no sensor
  sim::CoverageCounts total = sim::coverage::counts_for(flashed_map());
  run_cases(image, campaign, cases, 2, {}, &total);
  sim::CoverageCounts sum = sim::coverage::counts_for(flashed_map());
  for (std::size_t i : cases) {
    // Fresh counts for each case, so that add() brings each case into the sum once. An instruction
    // reached 3 times in one case and 5 in the other must show 8 in both sum and total.
    sim::CoverageCounts one = sim::coverage::counts_for(flashed_map());
    run_case(image, campaign, campaign.at(i), &one);
    sim::coverage::add(sum, one);
  }
  EXPECT_EQ(total.reached, sum.reached);
  EXPECT_EQ(total.not_taken, sum.not_taken);
  Tracefile t = parse_tracefile(sim::coverage::lcov_tracefile(flashed_map(), total));
  EXPECT_EQ(t.line(kMain, line_of(kMain, "LED_RED;")), 1u) << "the case without the sensor";
}

// What lcov's own tools make of two runs' files: genhtml writes its report,
// and lcov -a adds the counts up.
TEST(LcovTools, GenhtmlAcceptsAndLcovMerges) {
  ASSERT_EQ(std::system("command -v lcov > /dev/null && command -v genhtml > /dev/null"), 0)
      << "lcov is missing: scripts/install-deps.sh installs it";
  fs::path dir = fs::path(KESTREL_BINARY_DIR) / "tests" / "coverage" / "lcov_tools";
  // Clears the results of an earlier run, so an old merged.info or index.html cannot satisfy the
  // checks below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  BoardHarness absent(sim::load_scenario(kSource + "/scenarios/sensor-absent.yaml"), firmware_file("kestrel.elf"));
  BoardHarness demo(sim::load_scenario(kSource + "/scenarios/demo.yaml"), firmware_file("kestrel.elf"));
  std::string texts[2];
  int k = 0;
  for (BoardHarness* h : {&absent, &demo}) {
    sim::coverage::Recorder recorder(h->board().cpu(), flashed_map());
    h->board().run_until(sim::cycles_from_ms(1500));
    // The two runs get different test names, so the merged file can list a source once per name;
    // parse_tracefile adds such repeated records together.
    texts[k] = sim::coverage::lcov_tracefile(flashed_map(), recorder.counts(), {k ? "demo" : "absent", false});
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before lcov reads it.
    std::ofstream(dir / (k ? "demo.info" : "absent.info")) << texts[k];
    ++k;
  }
  // Each std::system call starts its own shell, so the change of directory has to be part of every
  // command.
  std::string cd = "cd " + dir.string() + " && ";
  ASSERT_EQ(std::system((cd + "lcov -q --rc lcov_branch_coverage=1 -a absent.info -a demo.info -o merged.info").c_str()), 0);
  ASSERT_EQ(std::system((cd + "genhtml -q --branch-coverage -o html merged.info > genhtml.log 2>&1").c_str()), 0);
  EXPECT_TRUE(fs::exists(dir / "html" / "index.html"));
  std::ifstream in(dir / "merged.info");
  std::stringstream merged;
  merged << in.rdbuf();
  Tracefile m = parse_tracefile(merged.str()), a = parse_tracefile(texts[0]), d = parse_tracefile(texts[1]);
  ASSERT_EQ(m.files.size(), a.files.size());
  std::size_t lines = 0, functions = 0, branches = 0;
  for (const auto& [path, file] : a.files) {
    // d.line() throws for a line it does not list, so this also requires both runs to list the
    // same lines, including those with count 0.
    for (const auto& [line, n] : file.lines) EXPECT_EQ(m.line(path, line), n + d.line(path, line)) << path << ":" << line;
    for (const auto& [name, n] : file.functions)
      EXPECT_EQ(m.function(path, name), n + d.function(path, name)) << name;
    for (const auto& [line, unused] : file.branches) {
      auto outcomes = a.branches(path, line), merged_outcomes = m.branches(path, line), other = d.branches(path, line);
      ASSERT_EQ(merged_outcomes.size(), outcomes.size());
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // A branch that was never evaluated counts as 0 on both sides: "-" in one run and 3 in the
        // other must merge to 3.
        std::uint64_t sum = outcomes[i].value_or(0) + other[i].value_or(0);
        EXPECT_EQ(merged_outcomes[i].value_or(0), sum) << path << ":" << line;
      }
      branches += outcomes.size();
    }
    lines += file.lines.size();
    functions += file.functions.size();
  }
  // These floors keep the loops above from passing on a nearly empty tracefile.
  EXPECT_GT(lines, 1000u);
  EXPECT_GT(functions, 100u);
  EXPECT_GT(branches, 500u);
}

// Only the firmware's own sources, unless all are asked for.
TEST(LcovTools, CLibraryOnlyWhenAsked) {
  // Counts with nothing run are enough here, because the test looks only at which source files are
  // listed.
  sim::CoverageCounts none = sim::coverage::counts_for(flashed_map());
  Tracefile own = parse_tracefile(sim::coverage::lcov_tracefile(flashed_map(), none));
  Tracefile all = parse_tracefile(sim::coverage::lcov_tracefile(flashed_map(), none, {"", true}));
  auto from_newlib = [](const Tracefile& t) {
    return std::count_if(t.files.begin(), t.files.end(),
                         [](const auto& f) { return f.first.find("/newlib/") != std::string::npos; });
  };
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const auto& [path, file] : own.files) EXPECT_EQ(path.rfind(kSource + "/firmware/", 0), 0u) << path;
  EXPECT_EQ(from_newlib(own), 0);
  EXPECT_GT(from_newlib(all), 5);
  EXPECT_TRUE(all.files.count(kMain));
}

TEST(CodeMapErrors, RefusesFilesWithoutWhatCoverageNeeds) {
  fs::path dir = fs::path(KESTREL_BINARY_DIR) / "tests" / "coverage" / "errors";
  fs::create_directories(dir);
  std::ofstream(dir / "text.elf") << "not an ELF file";
  fs::path stripped = dir / "stripped.elf";
  // Stripping only the debug sections leaves a valid ELF file, so the refusal has to come from the
  // missing DWARF data and not from the file format.
  ASSERT_EQ(std::system(("arm-none-eabi-objcopy --strip-debug " + firmware_file("kestrel.elf") + " " +
                         stripped.string()).c_str()), 0);
  // Returns the refusal's text, or "accepted" if there was none. An exception of another type is
  // not caught and fails the test.
  auto message = [](const std::string& path) {
    try {
      CodeMap::of(path);
    } catch (const sim::coverage::CodeMapError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message((dir / "missing.elf").string()), (dir / "missing.elf").string() + ": cannot open");
  EXPECT_EQ(message((dir / "text.elf").string()), (dir / "text.elf").string() + ": not an ELF file");
  EXPECT_NE(message(stripped.string()).find("no DWARF"), std::string::npos) << message(stripped.string());
}

TEST(CodeMapErrors, UnicornEngineRefusesToCount) {
  sim::ElfImage image = sim::ElfImage::load(firmware_file("kestrel.elf"));
  sim::BoardOptions options;
  options.engine = sim::EngineKind::Unicorn;
  options.cycle_model = false;
  // Built outside EXPECT_THROW, so the expected exception can come only from creating the
  // recorder, not from setting up the board.
  sim::Board board(image, options);
  EXPECT_THROW(sim::coverage::Recorder(board.cpu(), flashed_map()), std::invalid_argument);
}

}  // namespace
}  // namespace kestrel::test
