// Which functions count as pure delay loops that the core may skip.
#include <gtest/gtest.h>

#include <vector>

#include "sim/cpu/pure_delay.h"

namespace kestrel::sim {
namespace {

std::vector<std::uint8_t> thumb(const std::vector<std::uint16_t>& halfwords) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t h : halfwords) {
    out.push_back(h & 0xFF);
    out.push_back(h >> 8);
  }
  return out;
}

constexpr std::uint32_t kAt = 0x08000b38;

// An 8-bit counter on the stack counted to ten, as the bus delay does.
const std::vector<std::uint16_t> kCountingLoop = {
    0x2300,          // movs r3, #0
    0xb082,          // sub sp, #8
    0xf88d, 0x3007,  // strb.w r3, [sp, #7]
    0xf89d, 0x3007,  // ldrb.w r3, [sp, #7]
    0x2b09,          // cmp r3, #9
    0xd901,          // bls.n +2
    0xb002,          // add sp, #8
    0x4770,          // bx lr
    0xf89d, 0x3007,  // ldrb.w r3, [sp, #7]
    0x3301,          // adds r3, #1
    0xb2db,          // uxtb r3, r3
    0xe7f2,          // b.n back to the store
};

TEST(PureDelay, CountingLoopOnItsOwnFrameQualifies) {
  auto code = thumb(kCountingLoop);
  EXPECT_TRUE(is_pure_delay(code.data(), code.size(), kAt));
}

TEST(PureDelay, AnythingTheProgramCouldObserveDisqualifies) {
  struct Case {
    const char* what;
    std::size_t index;  // halfword replaced
    std::uint16_t with;
  };
  const Case cases[] = {
      {"a store through another register (memory or a peripheral)", 2, 0x7013},  // strb r3, [r2]; nop
      {"an argument read before it is set", 0, 0x1c03},                         // adds r3, r0, #0
      {"a callee-saved register changed", 0, 0x2400},                           // movs r4, #0
      {"a return other than bx lr", 9, 0x4718},                                 // bx r3
      {"a branch out of the function", 14, 0xe000},                              // b.n past the end
  };
  for (const auto& c : cases) {
    auto halfwords = kCountingLoop;
    halfwords[c.index] = c.with;
    if (c.index == 2) halfwords[3] = 0xbf00;  // the second half becomes a nop
    auto code = thumb(halfwords);
    EXPECT_FALSE(is_pure_delay(code.data(), code.size(), kAt)) << c.what;
  }
  // No loop: a plain leaf function is not a delay.
  auto leaf = thumb({0x2000, 0x4770});  // movs r0, #0; bx lr
  EXPECT_FALSE(is_pure_delay(leaf.data(), leaf.size(), kAt));
}

}  // namespace
}  // namespace kestrel::sim
