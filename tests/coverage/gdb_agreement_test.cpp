// Coverage figures against a debugger's: gdb-multiarch drives our gdb stub
// through a run that is counted at the same time. Every breakpoint is to be
// ignored far more often than it can be hit, so the run goes on to its end
// while gdb counts each hit; the tracefile's line and function counts must be
// gdb's hit counts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/debug/gdb_server.h"
#include "sim/coverage/coverage.h"
#include "sim/coverage/lcov.h"
#include "tests/coverage/tracefile.h"
#include "tests/support/board_harness.h"
#include "tests/support/loopback.h"

namespace kestrel::test {
namespace {

const std::string kSource = KESTREL_SOURCE_DIR;
const std::string kMain = kSource + "/firmware/User/main.cpp";
const std::string kDriver = kSource + "/firmware/User/dmp/inv_mpu.cpp";

// Runs `h`'s board for `limit` under gdb with a breakpoint at each of
// `locations` (gdb's location syntax); returns gdb's hit count of each.
std::vector<std::uint64_t> gdb_hits(BoardHarness& h, sim::Cycles limit, const std::vector<std::string>& locations,
                                    std::string& output) {
  std::string commands;
  for (std::size_t i = 0; i < locations.size(); ++i)
    commands += " -ex 'break " + locations[i] + "' -ex 'ignore " + std::to_string(i + 1) + " 100000000'";
  commands += " -ex 'continue' -ex 'info breakpoints'";
  sim::gdb::TcpListener listener(0);
  std::uint16_t port = listener.port();
  std::thread gdb([&] {
    std::string command = "timeout 120 gdb-multiarch --batch -nx " + firmware_file("kestrel.elf") +
                          " -ex 'target remote 127.0.0.1:" + std::to_string(port) + "'" + commands + " 2>&1";
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
      ::pclose(p);
    }
    // Should gdb never have connected, this ends the wait for it.
    if (int fd = kestrel::test::connect_loopback(port); fd >= 0) ::close(fd);
  });
  auto connection = listener.accept();
  sim::gdb::Session session(h.board(), limit);
  sim::gdb::serve(session, *connection);
  connection.reset();
  gdb.join();

  // "1       breakpoint     keep y   0x08000abc in main() at ...", then
  // "\tbreakpoint already hit 35 times" when it was hit at all.
  std::vector<std::uint64_t> hits(locations.size(), 0);
  std::regex header(R"(^(\d+)\s+breakpoint\s)"), hit(R"(breakpoint already hit (\d+) time)");
  std::istringstream in(output);
  std::string line;
  std::size_t current = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, header)) current = std::stoul(m[1]);
    else if (std::regex_search(line, m, hit) && current >= 1 && current <= hits.size())
      hits[current - 1] = std::stoull(m[1]);
  }
  return hits;
}

struct Probe {
  std::string file;  // a line of this file holding `text`, else the function `text`
  std::string text;
};

void expect_gdb_agrees(const std::string& scenario, const std::vector<Probe>& probes,
                       const std::map<std::string, std::uint64_t>& at_least) {
  ASSERT_EQ(std::system("command -v gdb-multiarch > /dev/null 2>&1"), 0)
      << "gdb-multiarch is missing: scripts/install-deps.sh installs it";
  BoardHarness h(sim::load_scenario(kSource + "/scenarios/" + scenario), firmware_file("kestrel.elf"));
  sim::coverage::CodeMap map = sim::coverage::CodeMap::of(firmware_file("kestrel.elf"));
  sim::coverage::Recorder recorder(h.board().cpu(), map);
  std::vector<std::string> locations;
  for (const Probe& p : probes)
    locations.push_back(p.file.empty() ? "*" + p.text
                                       : p.file.substr(p.file.rfind('/') + 1) + ":" + std::to_string(line_of(p.file, p.text)));
  std::string output;
  std::vector<std::uint64_t> hits = gdb_hits(h, sim::cycles_from_ms(3000), locations, output);
  ASSERT_NE(output.find("exited normally"), std::string::npos) << "the run went to its end\n" << output;
  Tracefile t = parse_tracefile(sim::coverage::lcov_tracefile(map, recorder.counts()));
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    std::uint64_t counted = p.file.empty() ? [&] {
      for (const auto& [path, file] : t.files)
        if (file.functions.count(p.text)) return file.functions.at(p.text);
      ADD_FAILURE() << "no function " << p.text << " in the tracefile";
      return std::uint64_t(0);
    }()
                                           : t.line(p.file, line_of(p.file, p.text));
    EXPECT_EQ(counted, hits[i]) << locations[i] << "\n" << output;
    if (at_least.count(p.text)) EXPECT_GE(hits[i], at_least.at(p.text)) << locations[i];
  }
}

// (gdb cannot stop at "return SELF_TEST_FAILED;": the optimiser left it no
// statement row, and gdb moves the breakpoint to the next line.)
TEST(CoverageAgreesWithGdb, SelfTestFailure) {
  expect_gdb_agrees("self-test-failure.yaml",
                    {{kDriver, "if (result != 0x3)"},
                     {kMain, "printf(\"DMP_Init failed"},
                     {kMain, "printf(\"\\r\\n没有检测到MPU6050传感器"},
                     {kMain, "printf(\"ID is %d\\n\""},
                     {"", "run_self_test"},
                     {"", "Read_DMP"}},
                    {{"printf(\"DMP_Init failed", 1}, {"printf(\"ID is %d\\n\"", 1}, {"Read_DMP", 5}});
}

TEST(CoverageAgreesWithGdb, SensorAbsent) {
  expect_gdb_agrees("sensor-absent.yaml",
                    {{kMain, "printf(\"\\r\\n没有检测到MPU6050传感器"},
                     {kMain, "LED_RED;"},
                     {kMain, "printf(\"ID is %d\\n\""},
                     {"", "run_self_test"},
                     {"", "MPU6050_getDeviceID"}},
                    {{"LED_RED;", 1}, {"MPU6050_getDeviceID", 1}});
}

}  // namespace
}  // namespace kestrel::test
