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
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/devices/ili9341/png.h"

namespace {

namespace fs = std::filesystem;

const std::string kElf = std::string(KESTREL_FIRMWARE_DIR) + "/kestrel.elf";

struct Result {
  int code;
  std::string output;  // stdout and stderr together
};

Result sim_tool(const std::string& cmd_line) {
  std::string cmd = cmd_line + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// kestrel-sim with `args`, after the shell commands in `prefix`.
Result sim_in_shell(const std::string& prefix, const std::string& args) {
  return sim_tool(prefix + std::string(KESTREL_SIM) + " --quiet " + args);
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
    std::string message;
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
      {"--expect-regex 'Yaw is:(' " + kElf, "--expect-regex: 'Yaw is:(' is not a regular expression"},
      // Every output is checked before the first instruction: a wrong path
      // for the flash image used to be found only after a whole serial load.
      {"--junit " + (dir / "none" / "r.xml").string() + " " + kElf, "--junit: " + (dir / "none" / "r.xml").string() + ": the folder"},
      {"--flash-image-out " + (dir / "none" / "f.bin").string() + " " + kElf, "--flash-image-out: " + (dir / "none" / "f.bin").string() + ": the folder"},
      {"--flash-image-out " + dir.string() + " " + kElf, "is a folder"},
      {"--vcd " + dir.string() + " " + kElf, "--vcd: " + dir.string() + ": is a folder"},
      {"--max-output 0 " + kElf, "--max-output: '0' is not a size"},
      {"--max-output 1.5G " + kElf, "--max-output: '1.5G' is not a size"},
      {"--max-output 10T " + kElf, "--max-output: '10T' is not a size"},
      {"--max-output -1 " + kElf, "--max-output"},
      {"--exit-code firmware " + kElf, "--exit-code"},
      {"--scenario " + file("pin.yaml", "steps:\n  - { at: 1s, expect_pin: { PH3: high } }\n") + " " + kElf,
       "pin.yaml:2:29: steps[0].expect_pin: 'PH3' is not a pin name"},
      {"", "firmware is required"},
  };
  for (const auto& c : cases) {
    Result r = sim(c.args);
    EXPECT_EQ(r.code, 3) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find("LEDs:"), std::string::npos) << "refused before the run: " << c.args << "\n" << r.output;
  }
}

// Every file kestrel-sim writes appears whole or not at all. A write that
// fails (here: the file size limit, as a full disk would) leaves what was
// at the path before and no temporary file, names the reason and fails the
// run; a cut flash image can then never pass for a glyph image.
TEST_F(Cli, AnOutputThatCannotBeWrittenLeavesTheOldFile) {
  const std::string limit = "trap '' XFSZ; ulimit -f 1; cd " + dir.string() + " && ";  // 512 bytes per file
  struct Case {
    std::string option, name;
  };
  const Case cases[] = {
      {"--bus-log", "bus.log"}, {"--vcd", "t.vcd"}, {"--serial-log", "s.bin"}, {"--flash-image-out", "f.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    std::string old = file(c.name, "the file of an earlier run\n");
    Result r = sim_in_shell(limit, "--time 3s " + c.option + " " + c.name + " " +
                                       (c.option == "--flash-image-out" ? "--glyph-image " + std::string(KESTREL_GLYPH_IMAGE) + " " : "") + kElf);
    EXPECT_EQ(r.code, 3) << r.output;
    EXPECT_NE(r.output.find(c.option + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("File too large"), std::string::npos) << r.output;
    EXPECT_EQ(read(old), "the file of an earlier run\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{c.name}) << "a temporary file was left behind";
    fs::remove(old);
  }
}

// SIGINT or SIGTERM ends the run where it stands: the logs are finished
// with a last line saying so, an existing JUnit report is replaced by a
// complete one that says the run was interrupted, and the exit status is
// the shell's 128 + signal.
TEST_F(Cli, ASignalEndsTheRunCleanly) {
  for (const auto& [signal, name, code] : {std::tuple{"INT", "SIGINT", 130}, std::tuple{"TERM", "SIGTERM", 143}}) {
    SCOPED_TRACE(name);
    std::string junit = file("r.xml", "a finished report\n");
    // The signal goes out once the run has opened its logs (before the first
    // instruction), so it lands at some point of the 60 s of board time.
    Result r = sim_tool("cd " + dir.string() + " && { " + KESTREL_SIM +
                        " --quiet --time 60s --bus-log bus.log --vcd t.vcd --serial-log s.bin --junit r.xml " + kElf +
                        " & pid=$!; until [ -e .s.bin.$pid.part ]; do :; done; kill -" + signal +
                        " $pid; wait $pid; }");
    EXPECT_EQ(r.code, code) << r.output;
    std::smatch at;
    ASSERT_TRUE(std::regex_search(r.output, at, std::regex("stopped at ([0-9.]+ s): interrupted by " + std::string(name))))
        << r.output;
    EXPECT_NE(r.output.find("LEDs:"), std::string::npos) << "the summary is printed";
    std::string ended = "end of the run: stopped at " + at[1].str() + ": interrupted by " + name;
    std::string bus = read((dir / "bus.log").string()), vcd = read((dir / "t.vcd").string());
    EXPECT_EQ(bus.substr(bus.rfind('\n', bus.size() - 2) + 1), "# " + ended + "\n");
    EXPECT_EQ(vcd.substr(vcd.rfind('\n', vcd.size() - 2) + 1), "$comment " + ended + " $end\n");
    EXPECT_NE(read(junit).find("message=\"the run was stopped at " + at[1].str() + ": interrupted by " + name),
              std::string::npos)
        << read(junit);
    Result lint = sim_tool("xmllint --noout --schema " + std::string(KESTREL_SOURCE_DIR) + "/tests/run/junit.xsd " + junit);
    EXPECT_EQ(lint.code, 0) << lint.output;
  }
}

// --max-output ends the run when a streamed log reaches the size; the log
// says so in its last line, and the run fails as an output that could not
// be written in full.
TEST_F(Cli, MaxOutputEndsTheRunAtTheSize) {
  std::string vcd = (dir / "t.vcd").string();
  Result r = sim("--time 10s --max-output 64K --vcd " + vcd + " " + kElf);
  EXPECT_EQ(r.code, 3) << r.output;
  EXPECT_NE(r.output.find(": --vcd reached --max-output (64 KiB)"), std::string::npos) << r.output;
  std::string text = read(vcd);
  EXPECT_GE(text.size(), 64u << 10);
  EXPECT_LT(text.size(), 2u << 20) << "stopped near the size, not at the end of the run";
  EXPECT_NE(text.find("$comment end of the run: stopped at "), std::string::npos);
}

// --exit-code main: a script can tell a failed load from its exit status.
// The loader with no sender returns 2 (transfer failed) after a minute.
TEST_F(Cli, ExitCodeMainGivesMainsResult) {
  const std::string loader = std::string(KESTREL_FIRMWARE_DIR) + "/kestrel-loader.elf";
  Result plain = sim("--time 70s " + loader);
  EXPECT_EQ(plain.code, 0) << plain.output;
  EXPECT_NE(plain.output.find("main returned 2"), std::string::npos) << plain.output;
  Result main = sim("--time 70s --exit-code main " + loader);
  EXPECT_EQ(main.code, 2) << main.output;
  EXPECT_NE(main.output.find("exit status 2: main's result (--exit-code main)"), std::string::npos) << main.output;
  // A main that returns 0 leaves the status to the run.
  Result zero = sim("--time 1s --exit-code main --scenario " + std::string(KESTREL_SOURCE_DIR) +
                    "/scenarios/sensor-absent.yaml " + kElf);
  EXPECT_EQ(zero.code, 0) << zero.output;
}

TEST_F(Cli, SensorAbsentRunEndsWhenMainReturns) {
  std::string log = (dir / "serial.bin").string();
  Result r = sim("--time 5s --scenario " + std::string(KESTREL_SOURCE_DIR) + "/scenarios/sensor-absent.yaml " +
                 "--serial-log " + log + " " + kElf);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("main returned 0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("LEDs: red lit, green dark, blue dark"), std::string::npos) << r.output;
  // The log holds the raw GBK bytes: 没 is C3 BB.
  EXPECT_NE(read(log).find("\xC3\xBB\xD3\xD0"), std::string::npos);

  // Matched on the UTF-8 form of the console.
  Result expect_fail = sim("--time 5s --scenario " + std::string(KESTREL_SOURCE_DIR) +
                           "/scenarios/sensor-absent.yaml --expect 'ID is 104' --forbid 没有 " + kElf);
  EXPECT_EQ(expect_fail.code, 1) << expect_fail.output;
  EXPECT_NE(expect_fail.output.find("forbidden serial text \"没有\" seen at"), std::string::npos)
      << expect_fail.output;
  EXPECT_NE(expect_fail.output.find("expected serial text \"ID is 104\" not seen by"), std::string::npos)
      << expect_fail.output;
}

// The board time in "<prefix>1.234567 s" within `text`, in seconds, or -1.
double time_after(const std::string& text, const std::string& prefix) {
  std::size_t at = text.find(prefix);
  return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + prefix.size());
}

// A run ends as soon as its answer is known: with success once every
// expected text has appeared, with failure at once on a forbidden one; each
// match is printed with its board time, and the run stops at that time.
TEST_F(Cli, ExpectationsEndTheRunAtTheBoardTimeOfTheirMatch) {
  struct Case {
    std::string args;
    int code;
    std::vector<std::string> matches;  // "... seen at " lines whose times are the matches
    const char* stop;                  // how the run ended; its time must be the latest match
  };
  const Case cases[] = {
      {"--expect 'ID is 104'", 0, {"expected serial text \"ID is 104\" seen at "}, "every expected serial text seen by "},
      {"--expect 'ID is 104' --expect-regex 'Yaw is:-?[0-9]+\\.[0-9]+$'",
       0,
       {"expected serial text \"ID is 104\" seen at ", "expected serial text matching \"Yaw is:-?[0-9]+\\.[0-9]+$\" seen at "},
       "every expected serial text seen by "},
      {"--forbid Pitch", 1, {"forbidden serial text \"Pitch\" seen at "}, "forbidden serial text \"Pitch\" seen at "},
      {"--expect 'Yaw is' --forbid-regex '^ID is [0-9]+$'",
       1,
       {"forbidden serial text matching \"^ID is [0-9]+$\" seen at "},
       "forbidden serial text \"^ID is [0-9]+$\" seen at "},
  };
  for (const auto& c : cases) {
    std::string log = (dir / "serial.bin").string();
    Result r = sim("--time 5s --serial-log " + log + " " + c.args + " " + kElf);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    double latest = 0;
    for (const auto& m : c.matches) {
      double t = time_after(r.output, m);
      EXPECT_GT(t, 0.5) << c.args << ": " << m << "\n" << r.output;
      latest = std::max(latest, t);
    }
    EXPECT_EQ(time_after(r.output, "kestrel-sim: stopped at "), latest) << c.args << "\n" << r.output;
    EXPECT_EQ(time_after(r.output, c.stop), latest) << c.args << "\n" << r.output;
    EXPECT_LT(latest, 2.0) << "long before the time limit";
    // Nothing was sent after the character that decided the run.
    std::string text = read(log);
    EXPECT_TRUE(text.ends_with("ID is 104") || text.ends_with("Pitch") || text.ends_with("\n"))
        << c.args << ": ends with '" << text.substr(text.size() > 30 ? text.size() - 30 : 0) << "'";
  }

  Result never = sim("--time 300ms --expect 'never printed' " + kElf);
  EXPECT_EQ(never.code, 1) << never.output;
  EXPECT_NE(never.output.find("stopped at the time limit, 0.300000 s"), std::string::npos) << never.output;
  EXPECT_NE(never.output.find("expected serial text \"never printed\" not seen by 0.300000 s"), std::string::npos)
      << never.output;
}

// Reads the board time and verdict of the test case `name` in a JUnit report.
struct JunitCase {
  double time = -1;
  std::string verdict;  // "passed", "failure", "skipped", "error", or "" when absent
};
JunitCase junit_case(const std::string& xml, const std::string& name) {
  std::size_t at = xml.find("<testcase name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  std::size_t end = xml.find("</testcase>", at);
  std::string body = xml.substr(at, end - at);
  JunitCase c;
  c.time = time_after(body, "time=\"");
  c.verdict = body.find("<failure") != std::string::npos   ? "failure"
              : body.find("<skipped") != std::string::npos ? "skipped"
              : body.find("<error") != std::string::npos   ? "error"
                                                            : "passed";
  return c;
}

// Steps after a wait count their times from its match; serial input can
// follow a match; a wait that times out ends the run and skips the rest.
TEST_F(Cli, WaitSerialStepsCountFromTheMatch) {
  std::string junit = (dir / "report.xml").string();
  std::string scenario = file("wait.yaml",
                              "steps:\n"
                              "  - { wait_serial: \"ID is 104\", timeout: 3s }\n"
                              "  - { at: 5ms, expect_serial: \"ID is 104\", send_serial: \"hi\\r\" }\n"
                              "  - { wait_serial: \"Yaw is:\" }\n"
                              "  - { at: 250ms, expect_pin: { PB5: high } }\n");
  Result ok = sim("--time 4s --junit " + junit + " --scenario " + scenario + " " + kElf);
  EXPECT_EQ(ok.code, 0) << ok.output;
  std::string xml = read(junit);
  JunitCase wait1 = junit_case(xml, "steps[0] wait_serial &quot;ID is 104&quot;");
  JunitCase after1 = junit_case(xml, "steps[1] send_serial, expect_serial &quot;ID is 104&quot;");
  JunitCase wait2 = junit_case(xml, "steps[2] wait_serial &quot;Yaw is:&quot;");
  JunitCase after2 = junit_case(xml, "steps[3] expect_pin PB5 high");
  for (const auto& c : {wait1, after1, wait2, after2}) EXPECT_EQ(c.verdict, "passed") << xml;
  EXPECT_GT(wait1.time, 0.5);
  EXPECT_NEAR(after1.time, wait1.time + 0.005, 1e-6) << xml;
  EXPECT_GT(wait2.time, after1.time);
  EXPECT_NEAR(after2.time, wait2.time + 0.25, 1e-6) << xml;

  std::string timeout = file("timeout.yaml",
                             "steps:\n"
                             "  - { wait_serial: \"never printed\", timeout: 200ms }\n"
                             "  - { at: 0s, expect_pin: { PA9: high } }\n");
  Result late = sim("--time 4s --junit " + junit + " --scenario " + timeout + " " + kElf);
  EXPECT_EQ(late.code, 1) << late.output;
  EXPECT_NE(late.output.find("\"never printed\" not seen within 0.200000 s (waited from 0.000000 s to 0.200000 s)"),
            std::string::npos)
      << late.output;
  EXPECT_NE(late.output.find("stopped at 0.200000 s: a wait for serial text failed"), std::string::npos)
      << late.output;
  xml = read(junit);
  EXPECT_EQ(junit_case(xml, "steps[0] wait_serial &quot;never printed&quot;").verdict, "failure") << xml;
  EXPECT_EQ(junit_case(xml, "steps[1] expect_pin PA9 high").verdict, "skipped") << xml;
}

// expect_pin reads any GPIO pin by its name: wires with their pull-ups and
// LEDs, USART1's idle transmit line, pins nothing drives.
TEST_F(Cli, ExpectPinChecksAnyPinByName) {
  // The sensor-absent start lights the red LED (PB5 low) and leaves the bus idle.
  std::string absent = "sensor: { present: false }\nsteps:\n"
                       "  - { at: 1s, expect_pin: { PB5: low, PB0: high, PB6: high, PB7: high, PA9: high } }\n";
  Result ok = sim("--time 2s --scenario " + file("ok.yaml", absent) + " " + kElf);
  EXPECT_EQ(ok.code, 0) << ok.output;

  std::string wrong = "sensor: { present: false }\nsteps:\n"
                      "  - { at: 1s, expect_pin: { PB5: high, PA9: low, PC13: low } }\n";
  Result bad = sim("--time 2s --scenario " + file("wrong.yaml", wrong) + " " + kElf);
  EXPECT_EQ(bad.code, 1) << bad.output;
  for (const char* message : {"PB5 is low, expected high", "PA9 is high, expected low",
                              "PC13 is neither high nor low, expected low: PC13 floats"})
    EXPECT_NE(bad.output.find(message), std::string::npos) << message << "\n" << bad.output;
}

// The JUnit report: valid against the schema CI systems read, one test case
// per expectation and step, with counts that add up.
TEST_F(Cli, JunitReportHasOneValidCasePerCheck) {
  std::string junit = (dir / "report.xml").string();
  std::string scenario = file("mixed.yaml",
                              "name: \"mixed <checks> & more\"\n"
                              "steps:\n"
                              "  - { at: 1.5s, expect_led: { green: lit } }\n"
                              "  - { at: 1.5s, expect_pin: { PB5: high } }\n"
                              "  - { wait_serial: \"not printed\", timeout: 600ms }\n"
                              "  - { at: 0s, expect_serial: \"ID\" }\n");
  Result r = sim("--time 3s --junit " + junit + " --expect 'ID is 104' --forbid 'Pitch is:9' --scenario " +
                 scenario + " " + kElf);
  EXPECT_EQ(r.code, 1) << r.output;
  std::string xml = read(junit);
  Result lint = sim_tool("xmllint --noout --schema " + std::string(KESTREL_SOURCE_DIR) + "/tests/run/junit.xsd " + junit);
  EXPECT_EQ(lint.code, 0) << lint.output << "\n" << xml;
  EXPECT_NE(xml.find("<testsuite name=\"mixed &lt;checks&gt; &amp; more\" tests=\"6\" failures=\"2\" errors=\"0\" "
                     "skipped=\"1\""),
            std::string::npos)
      << xml;
  const std::pair<const char*, const char*> cases[] = {
      {"expect &quot;ID is 104&quot;", "passed"},
      {"forbid &quot;Pitch is:9&quot;", "passed"},
      {"steps[0] expect_led green lit", "failure"},
      {"steps[1] expect_pin PB5 high", "passed"},
      {"steps[2] wait_serial &quot;not printed&quot;", "failure"},
      {"steps[3] expect_serial &quot;ID&quot;", "skipped"},
  };
  for (const auto& [name, verdict] : cases) EXPECT_EQ(junit_case(xml, name).verdict, verdict) << name << "\n" << xml;
  EXPECT_NEAR(junit_case(xml, "steps[0] expect_led green lit").time, 1.5, 1e-9);
  // Its timeout ends the run past "ID is 104" (about 1.98 s under the cycle model).
  EXPECT_NEAR(junit_case(xml, "steps[2] wait_serial &quot;not printed&quot;").time, 2.1, 1e-9) << "its timeout";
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
  // 6 s: under the cycle model the first fresh angles come more than 4 s after power-on.
  Result r = sim("--time 6s --serial-log " + serial + " --screenshot " + shot + " " + kElf);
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
  // I2C_Config ends with a stop condition; the first transfer is the power
  // management reset write.
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"([0-9]+\.[0-9]{6} s  P)"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex(R"([0-9]+\.[0-9]{6} s  S P)"))) << second;
  EXPECT_NE(text.find("S 0xD0+ 0x6B+ 0x80+ P\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// The trace decodes with sigrok at the downsampling the README gives: the
// console's bytes exactly as the serial log has them, and the bus's first
// write (the sensor's power-management reset).
TEST_F(Cli, VcdDecodesWithSigrokAtTheDocumentedDownsampling) {
  if (sim_tool("command -v sigrok-cli").code != 0) GTEST_SKIP() << "sigrok-cli is not installed (scripts/install-deps.sh)";
  std::string vcd = (dir / "trace.vcd").string(), log = (dir / "serial.bin").string();
  ASSERT_EQ(sim("--time 2s --vcd " + vcd + " --serial-log " + log + " " + kElf).code, 0);
  const std::string input = "sigrok-cli -i " + vcd + " -I vcd:downsample=100 ";

  Result uart = sim_tool(input + "-P uart:rx=USART1_TX:baudrate=115200 -A uart=rx-data");
  ASSERT_EQ(uart.code, 0) << uart.output.substr(0, 500);
  std::string decoded;
  for (std::size_t at = uart.output.find("uart-1: "); at != std::string::npos; at = uart.output.find("uart-1: ", at + 1))
    decoded += static_cast<char>(std::strtoul(uart.output.c_str() + at + 8, nullptr, 16));
  std::string serial = read(log);
  ASSERT_FALSE(serial.empty());
  EXPECT_EQ(decoded, serial);

  Result i2c = sim_tool(input + "-P i2c:scl=SCL:sda=SDA -A i2c=address-write:data-write");
  ASSERT_EQ(i2c.code, 0) << i2c.output.substr(0, 500);
  const std::string first_write = "i2c-1: Address write: 68\ni2c-1: Data write: 6B\ni2c-1: Data write: 80\n";
  EXPECT_EQ(i2c.output.substr(i2c.output.find("i2c-1: Address write"), first_write.size()), first_write)
      << i2c.output.substr(0, 300);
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

// --timing-checks and the scenario's timing_checks, on a probe image that
// bit-bangs the sensor bus with no delays (every clock breaks the limits).
TEST_F(Cli, TimingChecksWarnFailOrStayOff) {
  const std::string probe = TIMING_PROBE_ELF;
  const std::string fail_yaml = file("fail.yaml", "timing_checks: fail\n");
  struct Case {
    std::string args;
    int code;
    bool reported;
  };
  const Case cases[] = {
      {"", 0, true},  // warn by default
      {"--timing-checks warn", 0, true},
      {"--timing-checks fail", 1, true},
      {"--timing-checks off", 0, false},
      {"--scenario " + fail_yaml, 1, true},
      {"--scenario " + fail_yaml + " --timing-checks warn", 0, true},  // the option wins
  };
  for (const auto& c : cases) {
    Result r = sim("--time 1ms " + c.args + " " + probe);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find("kestrel-sim: timing: I2C tLOW: ") != std::string::npos, c.reported) << c.args << "\n"
                                                                                                 << r.output;
    // The summary counts per device and rule, and only when checking.
    EXPECT_EQ(r.output.find("timing:   I2C fSCL: ") != std::string::npos, c.reported) << c.args;
  }
  Result bad = sim("--time 1ms --timing-checks loud " + probe);
  EXPECT_EQ(bad.code, 3) << bad.output;
  Result bad_key = sim("--time 1ms --scenario " + file("bad.yaml", "timing_checks: loud\n") + " " + probe);
  EXPECT_EQ(bad_key.code, 3) << bad_key.output;
  EXPECT_NE(bad_key.output.find("timing_checks: 'loud' is not one of off, warn, fail"), std::string::npos)
      << bad_key.output;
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
