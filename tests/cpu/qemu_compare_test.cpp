// The compute image (CRC-32, sorting, integer and soft-float maths, sprintf
// of floats) prints the same text and exits the same way on QEMU's Cortex-M3,
// on Unicorn and on our engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/cpu/elf_image.h"
#include "tools/lockstep/semihosting.h"

namespace kestrel::lockstep {
namespace {

const std::string kImage = std::string(KESTREL_COMPUTE_IMAGE_DIR) + "/compute.elf";

// QEMU's semihosting console goes to stdout; its own messages to stderr.
bool run_qemu(std::string& output, int& exit_code) {
  std::string command = std::string(KESTREL_QEMU_SYSTEM_ARM) +
                        " -M lm3s6965evb -cpu cortex-m3 -nographic -monitor none -serial none"
                        " -chardev stdio,id=semihosting -semihosting-config enable=on,target=native,chardev=semihosting"
                        " -kernel " + kImage + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

class ComputeImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image_ = new sim::ElfImage(sim::ElfImage::load(kImage));
    reference_ = new SemihostedRun(run_semihosted(*image_, RunnerEngine::Unicorn));
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete image_;
  }
  static sim::ElfImage* image_;
  static SemihostedRun* reference_;
};
sim::ElfImage* ComputeImage::image_ = nullptr;
SemihostedRun* ComputeImage::reference_ = nullptr;

TEST_F(ComputeImage, UnicornRunsItToTheEnd) {
  EXPECT_TRUE(reference_->error.empty()) << reference_->error;
  EXPECT_TRUE(reference_->exited);
  EXPECT_EQ(reference_->exit_code, 0);
  // Three rounds, each with its sort verified on the target, then the checksum.
  EXPECT_EQ(reference_->output.find("UNSORTED"), std::string::npos) << reference_->output;
  EXPECT_NE(reference_->output.find("round 2: "), std::string::npos) << reference_->output;
  EXPECT_EQ(reference_->output.rfind("checksum ", std::string::npos), reference_->output.size() - 18) << reference_->output;
}

TEST_F(ComputeImage, QemuPrintsWhatUnicornPrints) {
  if (std::string(KESTREL_QEMU_SYSTEM_ARM).find("NOTFOUND") != std::string::npos)
    GTEST_SKIP() << "qemu-system-arm is not installed (scripts/install-deps.sh installs it)";
  std::string output;
  int exit_code = -1;
  ASSERT_TRUE(run_qemu(output, exit_code));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(output, reference_->output);
}

TEST_F(ComputeImage, OurEnginePrintsWhatUnicornPrints) {
  SemihostedRun ours = run_semihosted(*image_, RunnerEngine::Own);
  EXPECT_TRUE(ours.error.empty()) << ours.error;
  EXPECT_TRUE(ours.exited);
  EXPECT_EQ(ours.exit_code, 0);
  EXPECT_EQ(ours.output, reference_->output);
}

}  // namespace
}  // namespace kestrel::lockstep
