// kestrel-sim on the command line: clear errors and distinct exit codes for
// bad input, failed expectations and firmware faults; scenario steps.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/devices/ili9341/png.h"

namespace {

namespace fs = std::filesystem;

const std::string kElf = std::string(KESTREL_FIRMWARE_DIR) + "/kestrel.elf";

struct Result {
  int code;
  std::string output;  // stdout and stderr together
};

// kestrel-sim with `args`, after the shell commands in `prefix`.
Result sim_in_shell(const std::string& prefix, const std::string& args) {
  std::string cmd = prefix + std::string(KESTREL_SIM) + " --quiet " + args + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Result sim(const std::string& args) { return sim_in_shell("", args); }

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  std::string file(const std::string& name, const std::string& contents) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir;
};

TEST_F(Cli, BadInputSaysWhatIsWrongAndExitsWithThree) {
  std::string elf = read(kElf);
  struct Case {
    std::string args;
    const char* message;
  };
  const Case cases[] = {
      {(dir / "missing.elf").string(), "missing.elf: cannot open the firmware file: No such file or directory"},
      {file("truncated.elf", elf.substr(0, 300)), "truncated"},
      {file("text.elf", "not firmware\n"), "not an ELF file"},
      // The head of this test program: an ELF, but a 64-bit one.
      {file("host.elf", read("/proc/self/exe").substr(0, 4096)), "not a 32-bit ELF"},
      {"--time 3parsecs " + kElf, "--time: '3parsecs' is not a duration"},
      {"--scenario " + file("s.yaml", "name: x\nwobble: 1\n") + " " + kElf, "s.yaml:2:1: unknown key 'wobble'"},
      {"--scenario " + (dir / "none.yaml").string() + " " + kElf, "cannot open the scenario file"},
      {"--glyph-image " + (dir / "none.bin").string() + " " + kElf, "none.bin"},
      {"--bus-log " + (dir / "none" / "bus.log").string() + " " + kElf, "none/bus.log: the folder"},
      {"--no-such-option " + kElf, "no-such-option"},
      {"", "firmware is required"},
  };
  for (const auto& c : cases) {
    Result r = sim(c.args);
    EXPECT_EQ(r.code, 3) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST_F(Cli, SensorAbsentRunEndsWhenMainReturns) {
  std::string log = (dir / "serial.bin").string();
  Result r = sim("--time 5s --scenario " + std::string(KESTREL_SOURCE_DIR) + "/scenarios/sensor-absent.yaml " +
                 "--serial-log " + log + " --expect 没有检测到MPU6050传感器 " + kElf);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("main returned 0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("LEDs: red lit, green dark, blue dark"), std::string::npos) << r.output;
  // The log holds the raw GBK bytes: 没 is C3 BB.
  EXPECT_NE(read(log).find("\xC3\xBB\xD3\xD0"), std::string::npos);

  Result expect_fail = sim("--time 5s --scenario " + std::string(KESTREL_SOURCE_DIR) +
                           "/scenarios/sensor-absent.yaml --expect 'ID is 104' --forbid 没有 " + kElf);
  EXPECT_EQ(expect_fail.code, 1) << expect_fail.output;
  EXPECT_NE(expect_fail.output.find("expected serial text not seen: \"ID is 104\""), std::string::npos);
  EXPECT_NE(expect_fail.output.find("forbidden serial text seen"), std::string::npos);
}

TEST_F(Cli, FirmwareFaultIsReportedAndExitsWithTwo) {
  // The same image with the reset vector's Thumb bit cleared: the core faults
  // before the first instruction.
  std::string elf = read(kElf);
  const std::string sp("\x00\x00\x01\x20", 4);  // initial SP 0x20010000, then the reset vector
  std::size_t at = elf.find(sp);
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(elf[at + 4] & 1);
  elf[at + 4] &= ~1;
  Result r = sim("--time 1s " + file("bad-reset.elf", elf));
  EXPECT_EQ(r.code, 2) << r.output;
  EXPECT_NE(r.output.find("not a Thumb address"), std::string::npos) << r.output;
}

TEST_F(Cli, ScenarioStepsTakeScreenshotsAndCheckTheBoard) {
  std::string absent = "sensor: { present: false }\nsteps:\n"
                       "  - { at: 2s, screenshot: shot.png, expect_led: { red: lit, blue: dark } }\n"
                       "  - { at: 2s, expect_serial: \"没有检测到MPU6050传感器！\" }\n";
  std::string glyphs = " --glyph-image " + std::string(KESTREL_GLYPH_IMAGE) + " ";
  Result ok = sim("--time 3s --scenario " + file("ok.yaml", absent) + glyphs + kElf);
  EXPECT_EQ(ok.code, 0) << ok.output;
  ASSERT_TRUE(fs::exists(dir / "shot.png")) << "relative names are taken from the scenario's folder";
  fs::rename(dir / "shot.png", dir / "golden.png");

  std::string compare = "sensor: { present: false }\nsteps:\n"
                        "  - { at: 2s, screenshot: again.png, compare: golden.png }\n";
  EXPECT_EQ(sim("--time 3s --scenario " + file("same.yaml", compare) + glyphs + kElf).code, 0);

  std::string wrong = "sensor: { present: false }\nsteps:\n"
                      "  - { at: 2s, expect_led: { green: lit } }\n"
                      "  - { at: 10ms, screenshot: early.png, compare: golden.png }\n"
                      "  - { at: 9s, expect_serial: x }\n";
  Result bad = sim("--time 3s --scenario " + file("wrong.yaml", wrong) + glyphs + kElf);
  EXPECT_EQ(bad.code, 1) << bad.output;
  EXPECT_NE(bad.output.find("the green LED is dark, expected lit"), std::string::npos) << bad.output;
  EXPECT_NE(bad.output.find("pixels differ from"), std::string::npos) << bad.output;
  EXPECT_NE(bad.output.find("beyond the run"), std::string::npos) << bad.output;
}

// The first Chinese glyph on the screen (of the pitch label at LINE(3)):
// how many of its 16 x 16 pixels are ink (the label's red).
unsigned label_glyph_ink(const std::string& png) {
  kestrel::sim::Rgb565Image shot = kestrel::sim::read_png_rgb565(png);
  unsigned ink = 0;
  for (unsigned y = 48; y < 64; ++y)
    for (unsigned x = 0; x < 16; ++x) ink += shot.at(x, y) == 0xF800;
  return ink;
}

// Yaw of the last angle line on the console.
double last_yaw(const std::string& serial) {
  std::size_t at = serial.rfind("Yaw is:");
  return at == std::string::npos ? NAN : std::atof(serial.c_str() + at + 7);
}

// Without a scenario the board lies flat and still with its sensor mounted
// as on the real board, and the flash holds the build's glyph image.
TEST_F(Cli, WithoutOptionsTheBoardRestsAndGlyphsComeFromTheBuild) {
  std::string serial = (dir / "serial.bin").string(), shot = (dir / "screen.png").string();
  Result r = sim("--time 3s --serial-log " + serial + " --screenshot " + shot + " " + kElf);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find("erased"), std::string::npos) << r.output;
  std::string text = read(serial);
  ASSERT_NE(text.find("Read_DMP Return is 0"), std::string::npos) << "no angle was read";
  EXPECT_NEAR(last_yaw(text), 0.0, 0.1);
  unsigned ink = label_glyph_ink(shot);
  EXPECT_GT(ink, 20u);
  EXPECT_LT(ink, 200u) << "a glyph, not a solid block";
}

TEST_F(Cli, ErasedGlyphFlashIsAnnounced) {
  std::string shot = (dir / "screen.png").string();
  Result r = sim("--time 3s --screenshot " + shot + " --scenario " +
                 file("erased.yaml", "faults:\n  - { kind: flash_erased }\n") + " " + kElf);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("the glyph flash is erased (flash_erased fault): Chinese glyphs draw as solid blocks"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(label_glyph_ink(shot), 256u);
}

TEST_F(Cli, RunLengthComesFromTimeElseTheScenarioDuration) {
  std::string scenario = file("short.yaml", "duration: 400ms\n");
  struct Case {
    std::string args;
    const char* end;
  };
  const Case cases[] = {
      {"--scenario " + scenario, "stopped at the time limit, 0.400000 s"},
      {"--time 250ms --scenario " + scenario, "stopped at the time limit, 0.250000 s"},
      {"--time 300ms", "stopped at the time limit, 0.300000 s"},
  };
  for (const auto& c : cases) {
    Result r = sim(c.args + " " + kElf);
    EXPECT_EQ(r.code, 0) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.end), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST_F(Cli, BusLogStartsAtTheFirstTransaction) {
  std::string log = (dir / "bus.log").string();
  Result r = sim("--time 500ms --bus-log " + log + " " + kElf);
  ASSERT_EQ(r.code, 0) << r.output;
  std::string text = read(log);
  // I2C_Config ends with a stop condition; the first read is the power
  // management reset write.
  EXPECT_EQ(text.substr(0, text.find('\n')), "0.021495 s  P") << text.substr(0, 200);
  EXPECT_NE(text.find("S 0xD0+ 0x6B+ 0x80+ P\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// An output file that does not receive every byte fails the run, naming the
// file and the reason.
TEST_F(Cli, OutputThatCannotBeWrittenFailsTheRun) {
  // The sensor-absent start-up writes to all three within 30 ms.
  std::string absent = " --scenario " + std::string(KESTREL_SOURCE_DIR) + "/scenarios/sensor-absent.yaml ";
  for (const char* option : {"--bus-log", "--serial-log", "--vcd"}) {
    Result r = sim(absent + option + " /dev/full " + kElf);
    EXPECT_EQ(r.code, 3) << option << "\n" << r.output;
    EXPECT_NE(r.output.find(std::string(option) + ": writing /dev/full failed: No space left on device"), std::string::npos)
        << option << "\n" << r.output;
  }
}

// Inputs that are not what they claim are refused before the first
// instruction (no end-of-run summary), with exit 3 and a message that names
// the file and the reason.
TEST_F(Cli, InputsOfTheWrongKindOrSizeAreRefusedBeforeTheRun) {
  std::string folder = dir.string();
  std::string big_scenario = file("big.yaml", "name: x\n" + std::string(1 << 20, '#'));
  std::string big_glyphs = file("big.bin", std::string((8 << 20) + 1, '\xFF'));
  std::string big_elf = file("big.elf", read(kElf) + std::string(16 << 20, '\0'));
  std::string huge_golden = read(std::string(KESTREL_SOURCE_DIR) + "/tests/firmware/golden/sensor_absent.png");
  // Width and height 100000 in the header, with the header's CRC made right.
  for (std::size_t at : {16u, 20u}) huge_golden.replace(at, 4, std::string("\x00\x01\x86\xA0", 4));
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(huge_golden[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc = ~crc;
  for (int b = 0; b < 4; ++b) huge_golden[29 + b] = char(crc >> (24 - 8 * b));
  file("huge.png", huge_golden);
  std::string compare_huge = file("huge.yaml", "steps:\n  - { at: 100ms, screenshot: s.png, compare: huge.png }\n");
  std::string compare_folder = file("fold.yaml", "steps:\n  - { at: 100ms, screenshot: s.png, compare: . }\n");
  std::string shot_nowhere = file("nowhere.yaml", "steps:\n  - { at: 100ms, screenshot: no/such/s.png }\n");
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"--scenario " + folder + " " + kElf, folder + ": the scenario file is a folder, not a file"},
      {"--scenario /dev/zero " + kElf, "/dev/zero: the scenario file is a device, not a file"},
      {"--scenario " + big_scenario + " " + kElf, "bytes, more than the 1 MiB a scenario file may have"},
      {"--glyph-image " + folder + " " + kElf, "the glyph image is a folder"},
      {"--glyph-image /dev/zero " + kElf, "/dev/zero: the glyph image is a device"},
      {"--glyph-image " + big_glyphs + " " + kElf, "8388609 bytes, more than the 8 MiB a glyph image may have"},
      {folder, "the firmware file is a folder"},
      {big_elf, "bytes, more than the 16 MiB a firmware file may have"},
      {"--scenario " + compare_huge + " " + kElf, "huge.png: the golden image is 100000 x 100000, the screen 240 x 320"},
      {"--scenario " + compare_folder + " " + kElf, "the golden image is a folder"},
      {"--screenshot " + (dir / "none" / "s.png").string() + " " + kElf, "--screenshot: " + folder + "/none/s.png: the folder"},
      {"--screenshot " + folder + " " + kElf, "--screenshot: " + folder + ": is a folder"},
      {"--scenario " + shot_nowhere + " " + kElf, "step screenshot: " + folder + "/no/such/s.png: the folder"},
  };
  for (const auto& c : cases) {
    Result r = sim("--time 1s " + c.args);
    EXPECT_EQ(r.code, 3) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find("LEDs:"), std::string::npos) << "refused only after the run: " << c.args;
  }
}

// One grammar for durations (digits, an optional fraction, an optional unit
// of s, ms, us or ns, at most 24 hours) and decimal ports.
TEST_F(Cli, DurationsAndPortsHaveOneStrictForm) {
  const char* refused_times[] = {"0x10s", "' 1s'", "'1s '", "5e-10s", "1e3", "-1s", "25h", "90000s", "1.s", ".5s",
                                 "0.000000001s"};
  for (const char* t : refused_times) {
    Result r = sim(std::string("--time ") + t + " " + kElf);
    EXPECT_EQ(r.code, 3) << t << "\n" << r.output;
    EXPECT_NE(r.output.find("is not a duration"), std::string::npos) << t << "\n" << r.output;
  }
  for (const char* port : {"0x10", "0", "65536", "-1", "' 80'", "http"}) {
    Result r = sim(std::string("--gdb ") + port + " " + kElf);
    EXPECT_EQ(r.code, 3) << port << "\n" << r.output;
    EXPECT_NE(r.output.find("is not a port (a decimal number from 1 to 65535)"), std::string::npos) << r.output;
  }
  Result bare = sim("--time 0.25 " + kElf);
  EXPECT_EQ(bare.code, 0) << bare.output;
  EXPECT_NE(bare.output.find("stopped at the time limit, 0.250000 s"), std::string::npos) << bare.output;
}

// A scenario number outside its physical range names the file, line and
// column (the parser's own tests cover every field).
TEST_F(Cli, ScenarioNumberOutOfRangeIsRefusedWithItsPlace) {
  std::string s = file("far.yaml", "motion:\n  - { at: 0s, yaw: 1e308 }\n");
  Result r = sim("--scenario " + s + " " + kElf);
  EXPECT_EQ(r.code, 3) << r.output;
  EXPECT_NE(r.output.find("far.yaml:2:20: motion[0].yaw: 1e308 is out of range (-360 to 360 degrees)"),
            std::string::npos)
      << r.output;
}

// A screenshot that cannot be written leaves what was at its path, and fails
// the run with the file and the reason.
TEST_F(Cli, FailedScreenshotKeepsWhatWasThere) {
  std::string shot = file("screen.png", "precious");
  // No file may grow past 0 bytes; the write fails with EFBIG, not a signal.
  Result r = sim_in_shell("trap '' XFSZ; ulimit -f 0; ", "--time 100ms --screenshot " + shot + " " + kElf);
  EXPECT_EQ(r.code, 3) << r.output;
  EXPECT_NE(r.output.find("--screenshot: cannot write " + shot + ": File too large"), std::string::npos) << r.output;
  EXPECT_EQ(read(shot), "precious");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u) << "the temporary file is left behind";

  // When it can be written, it replaces the old file.
  Result ok = sim("--time 100ms --screenshot " + shot + " " + kElf);
  EXPECT_EQ(ok.code, 0) << ok.output;
  EXPECT_EQ(kestrel::sim::read_png_rgb565(shot).width, 240u);
}

// A glyph image too short for the glyph store is said to be so.
TEST_F(Cli, GlyphImageCoverageIsReported) {
  struct Case {
    std::size_t bytes;
    const char* message;
  };
  const Case cases[] = {
      {0, "holds 0 bytes and ends before the glyph store at 0x183000"},
      {1, "holds 1 bytes and ends before the glyph store"},
      {1000, "holds 1000 bytes and ends before the glyph store"},
      {0x183000 + 32 * 100 + 5, "covers 100 of the 8836 glyphs of the store at 0x183000"},
  };
  std::string full = read(KESTREL_GLYPH_IMAGE);
  ASSERT_GE(full.size(), 0x183000u + 32 * 101);
  for (const auto& c : cases) {
    Result r = sim("--time 10ms --glyph-image " + file("g.bin", full.substr(0, c.bytes)) + " " + kElf);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.bytes << "\n" << r.output;
  }
  Result whole = sim("--time 10ms --glyph-image " + std::string(KESTREL_GLYPH_IMAGE) + " " + kElf);
  EXPECT_EQ(whole.output.find("glyph store"), std::string::npos) << whole.output;
}

// Every FIFO overflow is counted in the summary, though reported once.
TEST_F(Cli, SummaryCountsFifoOverflows) {
  // The sensor ignores the 300th transfer; the firmware stops reading the FIFO.
  std::string nack = file("nack.yaml", "faults:\n  - { kind: nack_address, transfer: 300 }\n");
  Result r = sim("--time 3s --scenario " + nack + " " + kElf);
  EXPECT_EQ(r.code, 0) << r.output;
  std::size_t at = r.output.find("sensor FIFO overflows: ");
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_GT(std::atoi(r.output.c_str() + at + 23), 100) << r.output;
  EXPECT_EQ(r.output.find("FIFO overflow at"), r.output.rfind("FIFO overflow at")) << "reported more than once";

  Result calm = sim("--time 3s " + kElf);
  EXPECT_NE(calm.output.find("sensor FIFO overflows: 0"), std::string::npos) << calm.output;
}

}  // namespace
