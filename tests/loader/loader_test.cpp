// kestrel-loader on the simulated board, fed by a YMODEM sender written here
// from the protocol (not from the firmware): it talks to the board through
// its serial line only, between short slices of board time, as the live
// serial line does. Checked: what the flash holds afterwards, the messages,
// the LEDs, main's result, and each way a load can fail.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/duration.h"
#include "sim/soc/spi.h"
#include "tests/support/board_harness.h"

namespace kestrel::test {
namespace {

using sim::Cycles;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kStore = 0x183000;
constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
enum Led { kRed = 0, kGreen = 1, kBlue = 2 };

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

Bytes block(std::uint8_t seq, Bytes data, std::size_t size) {
  data.resize(size, 0x1A);  // padded as senders do
  Bytes b;
  b.reserve(size + 5);
  b.push_back(size == 128 ? kSoh : kStx);
  b.push_back(seq);
  b.push_back(static_cast<std::uint8_t>(~seq));
  for (std::uint8_t v : data) b.push_back(v);
  std::uint16_t crc = crc16(data.data(), data.size());
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  b.push_back(static_cast<std::uint8_t>(crc));
  return b;
}

// What the sender does besides a clean transfer.
struct SenderScript {
  std::optional<std::uint32_t> claimed_size;  // header size instead of the file's
  int silent_after = -1;                      // stops answering after this many data blocks
  int cancel_after = -1;                      // sends CAN CAN after this many data blocks
  int damage_block = -1;                      // this data block's first copy has a wrong CRC
  bool xmodem = false;                        // no header block: data from block 1 on
  int cut_block = -1;                         // sends only the first half of this data block, then nothing
  // A file whose size is not the glyph store's is taken only under a name
  // that starts with "force-".
  std::string name = "force-pattern.bin";
};

// A YMODEM sender (1024-byte blocks, 128-byte blocks for a short tail) on
// the board's serial line. It looks at what the loader sent after every
// slice of board time and answers at once.
class YmodemSender {
 public:
  YmodemSender(sim::Board& board, Bytes file, SenderScript script = {})
      : board_(board), file_(std::move(file)), script_(script) {}

  // Runs until main returns or `limit` board time has passed.
  void run(Cycles limit) {
    const Cycles end = board_.clock().now() + limit;
    while (board_.clock().now() < end) {
      if (board_.run_until(std::min(end, board_.clock().now() + sim::cycles_from_us(200))) != sim::RunEnd::TimeLimit)
        return;
      const std::string& out = board_.console().transcript();
      for (; seen_ < out.size(); ++seen_) react(static_cast<std::uint8_t>(out[seen_]));
    }
  }
  unsigned naks() const { return naks_; }
  // Board time of the sender's last bytes.
  Cycles last_sent_at() const { return last_sent_at_; }
  unsigned blocks_sent() const { return data_blocks_; }

 private:
  enum class State { WaitStart, WaitHeaderAck, WaitDataStart, WaitDataAck, WaitEotAnswer, WaitBatchEnd, WaitEndAck, Done, Quiet };

  void send(const Bytes& b) {
    board_.send_serial(b, board_.clock().now());
    last_sent_at_ = board_.clock().now();
  }
  void send_next() {
    const std::size_t done = acked_;
    const int sent = static_cast<int>(data_blocks_);
    if (sent == script_.silent_after) return void(state_ = State::Quiet);
    if (sent == script_.cancel_after) {
      send({kCan, kCan, kCan});
      return void(state_ = State::Quiet);
    }
    if (done >= file_.size()) {
      send({kEot});
      return void(state_ = State::WaitEotAnswer);
    }
    // Blocks of 1024 bytes; a tail shorter than that in 128-byte blocks.
    std::size_t at = done;
    std::size_t left = file_.size() - at;
    std::size_t size = left >= 1024 ? 1024 : 128;
    std::size_t n = std::min(left, size);
    current_ = block(static_cast<std::uint8_t>(data_blocks_ + 1), Bytes(file_.begin() + at, file_.begin() + at + n), size);
    next_offset_ = at + n;
    Bytes wire = current_;
    if (sent == script_.damage_block) wire[wire.size() - 1] ^= 0xFF;
    if (sent == script_.cut_block) {
      wire.resize(wire.size() / 2);
      send(wire);
      return void(state_ = State::Quiet);
    }
    send(wire);
    state_ = State::WaitDataAck;
  }
  void react(std::uint8_t c) {
    switch (state_) {
      case State::WaitStart:
        if (c == 'C' && script_.xmodem) return send_next();
        if (c == 'C') {
          std::string header = script_.name;
          header.push_back('\0');
          header += std::to_string(script_.claimed_size.value_or(static_cast<std::uint32_t>(file_.size()))) + " 0 100644";
          send(block(0, Bytes(header.begin(), header.end()), 128));
          state_ = State::WaitHeaderAck;
        }
        return;
      case State::WaitHeaderAck:
        if (c == kAck) state_ = State::WaitDataStart;
        return;
      case State::WaitDataStart:
        if (c == 'C') send_next();
        return;
      case State::WaitDataAck:
        if (c == kAck) {
          ++data_blocks_;
          acked_ = next_offset_;
          send_next();
        } else if (c == kNak) {
          ++naks_;
          send(current_);
        }
        return;
      case State::WaitEotAnswer:
        if (c == kNak) send({kEot});
        if (c == kAck) state_ = State::WaitBatchEnd;
        return;
      case State::WaitBatchEnd:
        if (c == 'C') {
          send(block(0, {}, 128));
          state_ = State::WaitEndAck;
        }
        return;
      case State::WaitEndAck:
        if (c == kAck) state_ = State::Done;
        return;
      case State::Done:
      case State::Quiet:
        return;
    }
  }

  sim::Board& board_;
  Bytes file_;
  SenderScript script_;
  State state_ = State::WaitStart;
  std::size_t seen_ = 0;
  Bytes current_;
  std::size_t next_offset_ = 0;  // the file offset after the block in flight
  std::size_t acked_ = 0;        // file bytes acknowledged
  unsigned data_blocks_ = 0;
  unsigned naks_ = 0;
  Cycles last_sent_at_ = 0;
};

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed + (i >> 9)) & 0xFF);
  return b;
}

std::uint32_t crc32_of(const Bytes& b) {
  return static_cast<std::uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// The loader on a board whose flash holds old contents everywhere.
struct LoaderBoard {
  LoaderBoard() : h({}, firmware_file("kestrel-loader.elf")) {
    before = pattern(0x200000, 7);
    h.board().glyph_flash().load_bytes(before);
  }
  const Bytes& flash() { return h.board().glyph_flash().contents(); }
  Bytes flash_at(std::uint32_t address, std::size_t n) {
    return Bytes(flash().begin() + address, flash().begin() + address + n);
  }
  std::string serial() { return h.serial(); }
  bool lit(Led led) { return h.board().led(led).lit(); }
  std::optional<int> result() { return h.board().main_result(); }

  BoardHarness h;
  Bytes before;
};

TEST(Loader, WritesTheFileFromTheGlyphStoreOnAndReportsItsCrc) {
  LoaderBoard b;
  // 70 KiB + 300 bytes: crosses a 64 KiB block boundary, ends in 128-byte blocks.
  const Bytes file = pattern(70 * 1024 + 300, 99);
  YmodemSender sender(b.h.board(), file);
  sender.run(sim::cycles_from_ms(60000));

  ASSERT_EQ(b.result(), 0) << b.serial();
  EXPECT_EQ(b.flash_at(kStore, file.size()), file);
  // Before the store nothing changed; after the file, to the end of its
  // sector, the flash is erased; beyond that sector nothing changed.
  EXPECT_TRUE(std::equal(b.before.begin(), b.before.begin() + kStore, b.flash().begin()));
  const std::uint32_t end = kStore + static_cast<std::uint32_t>(file.size());
  const std::uint32_t sector_end = (end + 4095) & ~4095u;
  EXPECT_TRUE(std::all_of(b.flash().begin() + end, b.flash().begin() + sector_end, [](auto v) { return v == 0xFF; }));
  EXPECT_TRUE(std::equal(b.before.begin() + sector_end, b.before.end(), b.flash().begin() + sector_end));

  char done[96];
  std::snprintf(done, sizeof done, "kestrel-loader: done: %zu bytes at 0x183000, CRC-32 0x%08X\r\n", file.size(),
                crc32_of(file));
  EXPECT_NE(b.serial().find(done), std::string::npos) << b.serial();
  EXPECT_TRUE(b.lit(kGreen));
  EXPECT_FALSE(b.lit(kRed));
  EXPECT_FALSE(b.lit(kBlue));
  EXPECT_FALSE(b.h.board().reporter().any_from("SPI flash")) << "no refused or cut-short flash command";
}

TEST(Loader, ADamagedBlockIsAskedForAgain) {
  LoaderBoard b;
  const Bytes file = pattern(5000, 3);
  SenderScript script;
  script.damage_block = 2;
  YmodemSender sender(b.h.board(), file, script);
  sender.run(sim::cycles_from_ms(60000));
  ASSERT_EQ(b.result(), 0) << b.serial();
  EXPECT_EQ(sender.naks(), 1u);
  EXPECT_EQ(b.flash_at(kStore, file.size()), file);
}

struct FailureCase {
  const char* name;
  SenderScript script;
  std::size_t file_size;
  int result;
  const char* message;
  bool flash_untouched;  // nothing erased or written
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LoaderFailure : public ::testing::TestWithParam<FailureCase> {};

// Each failure: its message, the red LED alone, main's result, and never the
// "done" report; a half-written image is called incomplete.
TEST_P(LoaderFailure, SaysWhyLightsRedAndNeverReportsDone) {
  const FailureCase& c = GetParam();
  LoaderBoard b;
  YmodemSender sender(b.h.board(), pattern(c.file_size, 5), c.script);
  sender.run(sim::cycles_from_ms(300000));
  ASSERT_EQ(b.result(), c.result) << b.serial();
  EXPECT_NE(b.serial().find(c.message), std::string::npos) << b.serial();
  EXPECT_EQ(b.serial().find("done"), std::string::npos);
  EXPECT_TRUE(b.lit(kRed));
  EXPECT_FALSE(b.lit(kGreen));
  EXPECT_FALSE(b.lit(kBlue));
  if (c.flash_untouched)
    EXPECT_TRUE(std::equal(b.before.begin(), b.before.end(), b.flash().begin()));
  else
    EXPECT_NE(b.serial().find("the image in the flash is incomplete"), std::string::npos) << b.serial();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderFailure,
    ::testing::Values(
        FailureCase{"SenderFallsSilent", {.claimed_size = std::nullopt, .silent_after = 3}, 8000, 2, "transfer failed: the sender fell silent", false},
        FailureCase{"SenderCancels", {.claimed_size = std::nullopt, .silent_after = -1, .cancel_after = 2}, 8000, 2, "transfer failed: the sender cancelled", false},
        FailureCase{"FileTooLarge",
                    {.claimed_size = 0x800000 - kStore + 1},
                    4000,
                    3,
                    "a file of 6803457 bytes does not fit: the flash has room for 6803456 bytes from 0x183000",
                    true},
        FailureCase{"EmptyFile", {.claimed_size = 0}, 4000, 2, "transfer failed: the file is empty", true},
        FailureCase{"SenderEndsEarly", {.claimed_size = 9000}, 4000, 2, "ended the file before its size", false},
        FailureCase{"XmodemSender",
                    {.claimed_size = std::nullopt, .silent_after = -1, .cancel_after = -1, .damage_block = -1,
                     .xmodem = true},
                    4000,
                    2,
                    "data came without a file header (an XMODEM sender? use YMODEM: sb -k)",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// A sender that stops, between blocks or inside one, gets a verdict within
// 15 s of its last byte (it used to take some 110 s, longer than the
// README's 120 s run left after a stop at 10 s).
TEST(Loader, AStoppedSenderGetsAVerdictWithinFifteenSeconds) {
  SenderScript between, inside;
  between.silent_after = 3;
  inside.cut_block = 5;
  for (const SenderScript& script : {between, inside}) {
    SCOPED_TRACE(script.cut_block >= 0 ? "inside a block" : "between blocks");
    LoaderBoard b;
    YmodemSender sender(b.h.board(), pattern(20000, 5), script);
    sender.run(sim::cycles_from_ms(60000));
    ASSERT_EQ(b.result(), 2) << b.serial();
    EXPECT_NE(b.serial().find("transfer failed: the sender fell silent"), std::string::npos) << b.serial();
    ASSERT_TRUE(b.h.board().main_returned_at().has_value());
    Cycles waited = *b.h.board().main_returned_at() - sender.last_sent_at();
    EXPECT_LE(waited, sim::cycles_from_ms(15000)) << sim::format_time(waited);
    // Not before the sender has had 10 s to resume.
    EXPECT_GE(waited, sim::cycles_from_ms(10000)) << sim::format_time(waited);
  }
}

// Any file that fits used to be taken: the full flash image instead of the
// store gave "done" and a blank glyph set. Now a file is taken when it has
// the store's size, or under a name that starts with "force-".
TEST(Loader, AFileOfAnotherSizeThanTheStoreIsRefusedUnlessForced) {
  constexpr std::size_t kStoreBytes = 94 * 94 * 32;
  struct Case {
    const char* name;
    std::size_t size;
    int result;
  };
  const Case cases[] = {
      {"gb2312_16x16_store.bin", kStoreBytes, 0},
      {"gb2312_16x16.bin", 0x183000 + kStoreBytes, 6},  // the full flash image
      {"gb2312_16x16_store.bin", kStoreBytes - 1, 6},
      {"force-part.bin", 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    LoaderBoard b;
    SenderScript script;
    script.name = c.name;
    const Bytes file = pattern(c.size, 17);
    YmodemSender sender(b.h.board(), file, script);
    sender.run(sim::cycles_from_ms(120000));
    ASSERT_EQ(b.result(), c.result) << b.serial();
    if (c.result == 0) {
      EXPECT_EQ(b.flash_at(kStore, file.size()), file);
      continue;
    }
    EXPECT_NE(b.serial().find("a file of " + std::to_string(c.size) +
                              " bytes is not the glyph store, which has 282752 bytes; send a file named force-... "
                              "to load it anyway"),
              std::string::npos)
        << b.serial();
    EXPECT_TRUE(std::equal(b.before.begin(), b.before.end(), b.flash().begin())) << "nothing erased or written";
    EXPECT_TRUE(b.lit(kRed));
    EXPECT_EQ(b.serial().find("done"), std::string::npos);
  }
}

// A flash that does not answer: a dead SPI bus reads 0x00, a missing part 0xFF.
TEST(Loader, AFlashThatDoesNotAnswerStopsItBeforeAnyTransfer) {
  for (bool dead_bus : {true, false}) {
    SCOPED_TRACE(dead_bus ? "dead bus" : "no part on the bus");
    LoaderBoard b;
    if (dead_bus)
      b.h.board().soc().spi1.set_dead(true, b.h.board().clock().now());
    else
      b.h.board().soc().spi1.exchange = nullptr;
    b.h.board().run_for(sim::cycles_from_ms(1000));
    ASSERT_EQ(b.result(), 1) << b.serial();
    EXPECT_NE(b.serial().find(dead_bus ? "jedec id 00 00 00 (SPI1 moved no byte (dead bus))"
                                       : "jedec id ff ff ff (no answer)"),
              std::string::npos)
        << b.serial();
    EXPECT_EQ(b.serial().find('C'), std::string::npos) << "no transfer was asked for";
    EXPECT_TRUE(b.lit(kRed));
    EXPECT_FALSE(b.lit(kBlue));
  }
}

TEST(Loader, AByteThatDoesNotProgramFailsTheVerifyAndCancelsTheTransfer) {
  LoaderBoard b;
  const std::uint32_t worn = kStore + 2048 + 17;
  b.h.board().glyph_flash().set_unprogrammable(worn);
  const Bytes file = pattern(8000, 11);
  ASSERT_NE(file[worn - kStore], 0xFF);
  YmodemSender sender(b.h.board(), file);
  sender.run(sim::cycles_from_ms(60000));
  ASSERT_EQ(b.result(), 4) << b.serial();
  char message[96];
  std::snprintf(message, sizeof message, "verify failed at 0x%06X: wrote 0x%02X, read back 0xFF", worn,
                file[worn - kStore]);
  EXPECT_NE(b.serial().find(message), std::string::npos) << b.serial();
  EXPECT_NE(b.serial().find("2048 of 8000 bytes written"), std::string::npos) << b.serial();
  EXPECT_EQ(sender.blocks_sent(), 2u) << "the block holding the byte was never acknowledged";
  EXPECT_TRUE(b.lit(kRed));
  EXPECT_FALSE(b.lit(kGreen));
}

}  // namespace
}  // namespace kestrel::test
