// --coverage on the command lines: kestrel-sim beside --junit, its refusals
// before the run, and kestrel-campaign's shards, whose files lcov adds up to
// the unsharded run's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/coverage/tracefile.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;

const std::string kSource = KESTREL_SOURCE_DIR;
const std::string kFirmware = std::string(KESTREL_FIRMWARE_DIR) + "/kestrel.elf";
const std::string kMain = kSource + "/firmware/User/main.cpp";

struct Result {
  int status;
  std::string output;
};

// Runs the command through popen and returns its exit code with what it printed. The appended 2>&1
// binds to the last command of an && chain, so a chain's earlier commands keep their own stderr. A
// status of -1 means that the shell itself did not exit normally.
Result shell(const std::string& command) {
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The loop above reads to end of file first, so the child cannot stall on a full pipe while
  // pclose waits for it.
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CoverageCli : public ::testing::Test {
 protected:
  // Each test gets a directory named after itself, so the tests do not share output files. It is
  // emptied first, because a file left by an earlier run could satisfy or break the existence
  // checks.
  void SetUp() override {
    dir = fs::path(KESTREL_BINARY_DIR) / "tests" / "coverage" /
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::path dir;
};

TEST_F(CoverageCli, SimWritesTheTracefileBesideItsJunitReport) {
  Result r = shell(std::string(KESTREL_SIM) + " --quiet --scenario " + kSource + "/scenarios/sensor-absent.yaml" +
                   " --out-dir " + dir.string() + " --junit run.xml --coverage run.info " + kFirmware);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("coverage written to " + (dir / "run.info").string()), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(dir / "run.xml"));
  Tracefile t = parse_tracefile(read(dir / "run.info"));
  EXPECT_EQ(t.line(kMain, line_of(kMain, "LED_RED;")), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means that the tracefile
  // begins with this record. The scenario file sensor-absent gives the test name sensor_absent.
  EXPECT_EQ(read(dir / "run.info").rfind("TN:sensor_absent\n", 0), 0u);
}

TEST_F(CoverageCli, RefusedBeforeTheRun) {
  struct Case {
    std::string args, said;
  } cases[] = {
      {"--coverage " + (dir / "no" / "such" / "run.info").string(), "--coverage: "},
      {"--engine unicorn --cycle-model off --coverage " + (dir / "u.info").string(),
       "--coverage: only our own engine counts instructions"},
      {"--live 0 --coverage " + (dir / "l.info").string(), "--live does not end by itself"},
  };
  // Each case must exit with 3 and name its reason. The 10ms limit keeps a run short if a refusal
  // fails to happen.
  for (const Case& c : cases) {
    Result r = shell(std::string(KESTREL_SIM) + " --quiet --time 10ms " + c.args + " " + kFirmware);
    EXPECT_EQ(r.status, 3) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.args << "\n" << r.output;
  }
  EXPECT_FALSE(fs::exists(dir / "u.info"));
  // objcopy with a single file name rewrites that file in place, so a copy is stripped and the
  // firmware the other tests use keeps its debug data.
  fs::copy_file(kFirmware, dir / "stripped.elf");
  ASSERT_EQ(shell("arm-none-eabi-objcopy --strip-debug " + (dir / "stripped.elf").string()).status, 0);
  Result r = shell(std::string(KESTREL_SIM) + " --quiet --time 10ms --coverage " + (dir / "s.info").string() + " " +
                   (dir / "stripped.elf").string());
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("no DWARF"), std::string::npos) << r.output;
}

// Two shards of a campaign, added up by lcov, count what the whole campaign
// counts.
TEST_F(CoverageCli, CampaignShardsMergeToTheWholeRun) {
  std::string campaign = std::string(KESTREL_CAMPAIGN_TOOL) + " run " + kSource +
                         "/scenarios/campaigns/startup-nack-sample.yaml --firmware " + kFirmware + " -j 4 --table " +
                         (dir / "table.txt").string();
  // Part 0 becomes "--shard 0/2 --coverage shard0.info", and part 1 likewise.
  for (std::string part : {"", "0", "1"}) {
    std::string args = part.empty() ? " --coverage whole.info" : " --shard " + part + "/2 --coverage shard" + part + ".info";
    // The coverage names are relative, so the cd puts them in the test's directory, where lcov and
    // read() look for them.
    Result r = shell("cd " + dir.string() + " && " + campaign + args);
    ASSERT_LE(r.status, 1) << r.output;
  }
  // Each -a adds one tracefile's counts to the sum. Branch records need the --rc setting, as lcov
  // 1.x leaves them out by default.
  Result merged = shell("cd " + dir.string() +
                        " && lcov -q --rc lcov_branch_coverage=1 -a shard0.info -a shard1.info -o merged.info");
  ASSERT_EQ(merged.status, 0) << merged.output;
  Tracefile whole = parse_tracefile(read(dir / "whole.info")), sum = parse_tracefile(read(dir / "merged.info"));
  // Equal sizes, together with at() finding every path below, prove that both sides hold the same
  // set of files.
  ASSERT_EQ(sum.files.size(), whole.files.size());
  for (const auto& [path, file] : whole.files) {
    EXPECT_EQ(sum.files.at(path).lines, file.lines) << path;
    EXPECT_EQ(sum.files.at(path).functions, file.functions) << path;
    EXPECT_EQ(sum.files.at(path).branches, file.branches) << path;
  }
  // Two tracefiles can agree and still both be wrong, so one known count is checked on its own.
  EXPECT_EQ(whole.line(kMain, line_of(kMain, "LED_RED;")), 1u) << "the case without the sensor";
}

}  // namespace
}  // namespace kestrel::test
