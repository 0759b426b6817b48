// The two-wire bus log streamed to a file: every transaction of a long run,
// from the first, one line each; writes that fail are reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/base/duration.h"
#include "sim/devices/twowire/twowire_bus.h"
#include "tests/support/bitbang_master.h"

namespace kestrel::sim {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  return fs::path(::testing::TempDir()) /
         (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name);
}

// More records than the in-memory log keeps: the file still holds every
// transaction, the first one first.
TEST(BusLogFile, KeepsEveryTransactionOfALongRun) {
  Clock clock;
  Reporter reporter{clock};
  TwoWireBus bus{reporter};
  test::BitBangMaster master{bus, clock};
  std::string path = scratch("bus.log").string();
  BusLogFile file(path);
  std::optional<Cycles> first;
  bus.set_log_sink([&](const BusRecord& r) {
    if (!first) first = r.time;
    file.add(r);
  });

  // Nothing answers: "S 0xD0- P" (three records) per transaction, each with
  // its own address so that the lines can be told apart; 300,000 records are
  // more than the in-memory log's 262,144.
  constexpr unsigned kTransactions = 100'000;
  for (unsigned i = 0; i < kTransactions; ++i) master.write(static_cast<std::uint8_t>(i % 128), 0x00, {});
  EXPECT_GT(bus.dropped(), 0u) << "the in-memory log is bounded; the file is not";
  ASSERT_EQ(file.close(), "");

  std::ifstream in(path);
  std::string line;
  unsigned n = 0;
  while (std::getline(in, line)) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "  S 0x%02X- P", (n % 128) << 1);
    ASSERT_EQ(line.substr(line.find("  ")), expected) << "line " << n + 1;
    if (n == 0) {
      EXPECT_EQ(line.substr(0, line.find("  ")), format_time(*first));
    }
    ++n;
  }
  EXPECT_EQ(n, kTransactions);
}

TEST(BusLogFile, FailedWritesAreReportedWithTheirReason) {
  {
    // The device takes nothing: the error shows at the latest when the buffer
    // is flushed on close.
    BusLogFile full("/dev/full");
    for (unsigned i = 0; i < 2000; ++i) full.add(BusRecord{i, BusRecord::Kind::Start});
    EXPECT_EQ(full.close(), "No space left on device");
    EXPECT_EQ(full.close(), "No space left on device");
  }
  try {
    BusLogFile missing((scratch("no-such-folder") / "bus.log").string());
    FAIL() << "a file in a missing folder was created";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-folder/bus.log: No such file or directory"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace kestrel::sim
