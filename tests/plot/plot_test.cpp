// Plots of runs: what is plotted is what the firmware printed and what the
// scenario says (the data, not the look), marks land where faults and
// messages happened, and the writers escape what the firmware says.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/base/output_file.h"
#include "sim/board/board.h"
#include "sim/devices/ili9341/png.h"
#include "sim/plot/figure.h"
#include "sim/plot/series.h"
#include "sim/world/motion_world.h"
#include "tests/support/board_harness.h"

namespace kestrel::sim::plot {
namespace {

namespace fs = std::filesystem;

const std::string kElf = std::string(KESTREL_FIRMWARE_DIR) + "/kestrel.elf";
const std::string kScenarios = std::string(KESTREL_SOURCE_DIR) + "/scenarios/";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int sim(const std::string& args) {
  std::string cmd = std::string(KESTREL_SIM) + " --quiet " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path test_dir() {
  fs::path d = fs::path(::testing::TempDir()) / ("plot-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string part; std::getline(s, part, sep);) out.push_back(part);
  return out;
}

// A run of `scenario` on the real image with a recorder on its serial line,
// as a campaign case feeds one.
Series record(const std::string& scenario, Cycles time) {
  BoardOptions options;
  options.scenario = load_scenario(scenario);
  options.glyph_image = test::glyph_image_file();
  ElfImage image = ElfImage::load(kElf);
  Board board(image, options);
  Recorder recorder;
  recorder.add_faults(board.scenario().faults);
  recorder.watch_bus(board);
  board.observe_serial([&](std::uint8_t byte, std::uint32_t, Cycles end) { recorder.feed_byte(byte, end); });
  board.run_until(time);
  return recorder.finish(board.world(), board.clock().now(), options.scenario.name);
}

// The demo's plot, read back from its data file: the printed series is the
// serial log's angle lines, one for one and digit for digit, and the true
// series is the scenario's attitude at the board time each line ended.
TEST(PlotData, DemoPrintsTheSerialLogAgainstTheScenario) {
  fs::path dir = test_dir();
  ASSERT_EQ(sim("--scenario " + kScenarios + "demo.yaml --serial-log " + (dir / "serial.log").string() + " --plot " +
                (dir / "demo.csv").string() + " " + kElf),
            0);
  // The angle lines, read without the plot's pattern.
  std::vector<std::array<double, 3>> logged;
  for (std::string line : split(slurp(dir / "serial.log"), '\n')) {
    double p, r, y;
    if (std::sscanf(line.c_str(), "Pitch is:%lf,Roll is:%lf,Yaw is:%lf", &p, &r, &y) == 3) logged.push_back({p, r, y});
  }
  std::vector<std::string> rows = split(slurp(dir / "demo.csv"), '\n');
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].rfind("cycle,t_s,printed_pitch", 0), 0u);
  rows.erase(rows.begin());
  ASSERT_GT(logged.size(), 200u);
  ASSERT_EQ(rows.size(), logged.size());

  MotionWorld world(load_scenario(kScenarios + "demo.yaml"));
  Cycles last = 0;
  double largest_pitch = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> f = split(rows[i], ',');
    ASSERT_EQ(f.size(), 11u) << rows[i];
    Cycles at = std::stoull(f[0]);
    EXPECT_GT(at, last) << "row " << i;
    last = at;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(std::stod(f[2 + k]), logged[i][k]) << "row " << i << " angle " << k;
    world::Quat q = world.board_orientation(at);
    double truth[3] = {world::rad2deg(q.pitch()), world::rad2deg(q.roll()), world::rad2deg(q.yaw())};
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(std::stod(f[5 + k]), truth[k], 1e-6) << "row " << i << " angle " << k;
      EXPECT_NEAR(std::stod(f[8 + k]), std::remainder(logged[i][k] - truth[k], 360.0), 1e-6);
    }
    largest_pitch = std::max(largest_pitch, truth[0]);
  }
  EXPECT_LT(last, cycles_from_ms(10'000) + 1);
  EXPECT_NEAR(largest_pitch, 20, 1e-6);  // the plot saw the board tilt
}

// FIFO records corrupted from 4 s to 4.5 s: the fault is marked at 4 s, and
// the firmware's notices that its angles went stale and came back are
// marked after it; the main loop's routine lines are not marks.
TEST(PlotMarks, FaultRunMarksTheFaultAndTheFirmwaresMessages) {
  Series s = record(kScenarios + "fifo-corruption.yaml", cycles_from_ms(6000));
  std::vector<const Mark*> faults, stale, again;
  for (const Mark& m : s.marks) {
    if (m.kind == Mark::Kind::Fault) faults.push_back(&m);
    if (m.kind == Mark::Kind::Message && m.text.rfind("no fresh angles", 0) == 0) stale.push_back(&m);
    if (m.kind == Mark::Kind::Message && m.text == "fresh angles again") again.push_back(&m);
    EXPECT_EQ(m.text.find("ID is"), std::string::npos);
    EXPECT_EQ(m.text.find("Pitch is"), std::string::npos);
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]->at, cycles_from_ms(4000));
  EXPECT_NE(faults[0]->text.find("FIFO corruption"), std::string::npos);
  ASSERT_FALSE(stale.empty());
  ASSERT_FALSE(again.empty());
  EXPECT_GT(stale.front()->at, cycles_from_ms(4000));
  EXPECT_GT(again.back()->at, stale.front()->at);
  // Angles were printed after the fault ended, and the marks are in time order.
  EXPECT_GT(s.printed.back().at, cycles_from_ms(4500));
  for (std::size_t i = 1; i < s.marks.size(); ++i) EXPECT_LE(s.marks[i - 1].at, s.marks[i].at);

  // The same run through kestrel-sim: the SVG carries the marks by class,
  // time and text.
  fs::path dir = test_dir();
  ASSERT_EQ(sim("--scenario " + kScenarios + "fifo-corruption.yaml --plot " + (dir / "f.svg").string() + " " + kElf), 0);
  std::string svg = slurp(dir / "f.svg");
  EXPECT_NE(svg.find("<g class=\"mark fault\" data-t=\"4.000000\"><title>"), std::string::npos);
  EXPECT_NE(svg.find("FIFO corruption until 4.5 s</title>"), std::string::npos);
  std::size_t message = svg.find("<g class=\"mark message\"");
  ASSERT_NE(message, std::string::npos);
  EXPECT_NE(svg.find("no fresh angles", message), std::string::npos);
  EXPECT_NE(svg.find("fresh angles again", message), std::string::npos);
  EXPECT_NE(svg.find("s 软件I2C读取mpu数据</title>"), std::string::npos) << "decoded from GBK";
}

// A fault at a bus transfer is marked where that transfer's address byte
// ends: the sensor's own count of transfers reaches 812 within that byte.
TEST(PlotMarks, TransferFaultIsMarkedWhereTheTransferStarts) {
  fs::path dir = test_dir();
  std::ofstream(dir / "nack.yaml") << "name: nack\nsensor: { mounting: { yaw: 180 } }\n"
                                   << "faults:\n  - { kind: nack_address, transfer: 812 }\n";
  Series s = record((dir / "nack.yaml").string(), cycles_from_ms(2500));
  const Mark* fault = nullptr;
  for (const Mark& m : s.marks)
    if (m.kind == Mark::Kind::Fault) fault = &m;
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->text, "address refused at transfer 812");

  BoardOptions options;
  options.scenario = load_scenario((dir / "nack.yaml").string());
  ElfImage image = ElfImage::load(kElf);
  Board board(image, options);
  const Cycles byte_time = cycles_from_us(50);  // nine bits at the firmware's bus clock, and some
  board.run_until(fault->at - byte_time);
  EXPECT_EQ(board.sensor().transfers(), 811u);
  board.run_until(fault->at);
  EXPECT_EQ(board.sensor().transfers(), 812u);
}

// Steps are marked where the run carried them out (a wait where its text
// appeared), a failed one saying so.
TEST(PlotMarks, StepsAreMarkedWhereTheyWereCarriedOut) {
  fs::path dir = test_dir();
  std::ofstream(dir / "steps.yaml") << "name: steps\nsensor: { mounting: { yaw: 180 } }\nsteps:\n"
                                    << "  - { wait_serial: 'Pitch is:', timeout: 5s }\n"
                                    << "  - { at: 500ms, expect_pin: { PB5: high } }\n"
                                    << "  - { at: 1s, expect_serial: 'never printed' }\n";
  EXPECT_EQ(sim("--scenario " + (dir / "steps.yaml").string() + " --time 4s --plot " + (dir / "s.svg").string() + " " +
                kElf),
            1);
  std::string svg = slurp(dir / "s.svg");
  std::vector<std::string> steps;
  for (std::size_t at = svg.find("<g class=\"mark step\""); at != std::string::npos;
       at = svg.find("<g class=\"mark step\"", at + 1))
    steps.push_back(svg.substr(at, svg.find("</title>", at) - at));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_NE(steps[0].find("steps[0] wait_serial"), std::string::npos) << steps[0];
  EXPECT_NE(steps[2].find("(failed)"), std::string::npos) << steps[2];
  // The steps after the wait count from its match.
  auto time_of = [](const std::string& g) { return std::stod(g.substr(g.find("data-t=\"") + 8)); };
  EXPECT_NEAR(time_of(steps[1]) - time_of(steps[0]), 0.5, 1e-6);
  EXPECT_NEAR(time_of(steps[2]) - time_of(steps[0]), 1.0, 1e-6);
}

// The angle pattern can be another firmware's; routine lines are skipped,
// numbers that are not numbers read as NaN, and CR LF line ends are trimmed.
TEST(PlotSeries, LinesAreReadWithTheGivenPatterns) {
  LinePatterns patterns;
  patterns.angles = "^angles p=(\\S+) r=(\\S+) y=(\\S+)$";
  patterns.routine = "^tick$";
  Recorder r(patterns);
  auto line = [&](const std::string& text, Cycles at) { r.feed_text(text + "\r\n", at); };
  line("angles p=1.5 r=-2 y=179", 100);
  line("tick", 200);
  line("  sensor lost  ", 300);
  line("angles p=x r=2 y=3", 400);
  line("Pitch is:1,Roll is:2,Yaw is:3", 500);  // this firmware's wording is a message here
  MotionWorld still;
  Series s = r.finish(still, 1000, "t");
  ASSERT_EQ(s.printed.size(), 2u);
  EXPECT_EQ(s.printed[0].at, 100u);
  EXPECT_EQ(s.printed[0].printed.pitch, 1.5);
  EXPECT_EQ(s.printed[0].printed.roll, -2);
  EXPECT_EQ(s.printed[0].error.yaw, 179);
  EXPECT_TRUE(std::isnan(s.printed[1].printed.pitch));
  EXPECT_TRUE(std::isnan(s.printed[1].error.pitch));
  ASSERT_EQ(s.marks.size(), 2u);
  EXPECT_EQ(s.marks[0].text, "sensor lost");
  EXPECT_EQ(s.marks[0].at, 300u);
  EXPECT_EQ(s.marks[1].at, 500u);
  // The error is taken the short way round.
  EXPECT_DOUBLE_EQ(angle_difference(179, -179), -2);
  EXPECT_THROW(Recorder(LinePatterns{"(unclosed"}), std::regex_error);
}

// Firmware text reaches the SVG escaped; the PNG is the same figure, drawn.
TEST(PlotWriters, SvgEscapesFirmwareTextAndPngIsDrawn) {
  Recorder r;
  r.feed_text("Pitch is:10.0,Roll is:-5.0,Yaw is:170.0\n", cycles_from_ms(100));
  r.feed_text("<script>alert(\"&\")</script>\n", cycles_from_ms(150));
  r.feed_text("right after it\n", cycles_from_ms(150) + 1);
  r.feed_text("Pitch is:12.0,Roll is:-5.0,Yaw is:-170.0\n", cycles_from_ms(200));
  Series s = r.finish(MotionWorld(), cycles_from_ms(300), "t<&>");
  std::string svg = to_svg(layout(s));
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_NE(svg.find("&lt;script&gt;alert(&quot;&amp;&quot;)"), std::string::npos);
  EXPECT_NE(svg.find("t&lt;&amp;&gt;: printed against true attitude"), std::string::npos);
  // Two messages in one pixel column share a mark, whose tooltip lists both.
  std::size_t mark = svg.find("<g class=\"mark message\"");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(svg.find("<g class=\"mark message\"", mark + 1), std::string::npos);
  EXPECT_NE(svg.find("&lt;/script&gt;\n0.150000 s right after it</title>", mark), std::string::npos);
  // The printed yaw wraps from 170 to -170: two pieces, not a line across the panel.
  std::size_t pieces = 0;
  for (std::size_t at = svg.find("class=\"printed yaw\""); at != std::string::npos;
       at = svg.find("class=\"printed yaw\"", at + 1))
    ++pieces;
  EXPECT_EQ(pieces, 2u);

  fs::path dir = test_dir();
  write_plot("--plot", (dir / "p.png").string(), s);
  PngSize size = read_png_size((dir / "p.png").string());
  Figure f = layout(s);
  EXPECT_EQ(size.width, f.width);
  EXPECT_EQ(size.height, f.height);
  Rgb565Image png = read_png_rgb565((dir / "p.png").string());
  std::size_t inked = 0;
  for (std::uint16_t px : png.pixels) inked += px != 0xFFFF;
  EXPECT_GT(inked, png.pixels.size() / 50);

  EXPECT_THROW(check_plot_path("--plot", (dir / "p.pdf").string()), OutputFileError);
  EXPECT_THROW(check_plot_path("--plot", (dir / "missing" / "p.svg").string()), OutputFileError);
  EXPECT_EQ(sim("--plot " + (dir / "p.jpg").string() + " " + kElf), 3);
  EXPECT_EQ(sim("--plot " + (dir / "p.svg").string() + " --plot-angles '(unclosed' " + kElf), 3);
  EXPECT_EQ(sim("--plot " + (dir / "p.svg").string() + " --plot-angles 'Pitch=(.*)' " + kElf), 3);
  EXPECT_FALSE(fs::exists(dir / "p.svg"));
}

}  // namespace
}  // namespace kestrel::sim::plot
