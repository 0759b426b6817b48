// A board run for a person watching and handling it: the board runs on its
// own thread, released to real time at a chosen speed, while inputs from the
// person (turning the board, taps, serial input, faults, reset) arrive from
// other threads. Every input is stamped with the board time at which it takes
// effect and given to the board through its public operations, so the
// board's scenario() is at any moment a recording that replays this run bit
// for bit. Pacing decides only how fast board time is released, never what
// the board computes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/board.h"
#include "sim/plot/series.h"

namespace kestrel::sim::live {

// How fast board time is released: 0 holds it (paused), kFastest runs as fast
// as the host can, anything else is a factor of real time.
constexpr double kFastest = -1;
// Slowest and fastest factor of real time; below the slowest a second of
// board time takes hours of waiting.
constexpr double kMinSpeed = 0.01, kMaxSpeed = 1000;
// Serial input waiting for the board, sent but not yet taken by USART1
// (11.5 KB per board second at 115200 baud); more is refused with Busy.
constexpr std::size_t kSerialQueueBytes = 16 * 1024;
// Inputs waiting for the runner (it takes them at least every 100 ms of
// board time); more are refused with Busy.
constexpr std::size_t kMaxWaitingInputs = 256;

// What the page shows, as of one moment of the run.
struct Frame {
  std::uint64_t seq = 0;   // grows with every frame published
  std::uint64_t run = 0;   // grows with every reset
  Cycles now = 0;
  double real_time_factor = 0;  // board seconds per host second, lately
  double speed = 1;
  std::array<bool, 3> leds{};   // red, green, blue lit
  std::vector<std::uint16_t> glass;  // 240 x 320 RGB565, as Ili9341::glass()
  world::Vec3 attitude_deg;     // true roll, pitch, yaw of the board
  std::string end;              // how the run ended; empty while it goes on
  bool sensor_absent_next = false, flash_erased_next = false;  // faults from the next reset
};

// An angle line the firmware printed, for the page's chart: the board time
// it ended (seconds), the printed angles and the true attitude then.
struct ChartPoint {
  double t = 0;
  plot::Angles printed, truth;
};
// The chart shows the last minute; the session keeps a little more, and
// at most this many points (the firmware prints about 35 angle lines a
// second).
constexpr double kChartKeepSeconds = 70;
constexpr std::size_t kChartKeepPoints = 20000;

// A recording and what the live run showed at its end, for comparing a replay.
struct Recording {
  Cycles at = 0;
  std::string scenario_yaml;
  // The raw bytes the console received: the first `serial_size` bytes of a
  // temporary file (the run's transcript, which lives as long as a recording
  // or the run holds it), so that a session of hours keeps them out of memory.
  std::shared_ptr<std::FILE> serial_file;
  std::uint64_t serial_size = 0;
  std::string screen_png;

  // Up to `max` bytes of the transcript from `offset`.
  std::string serial(std::uint64_t offset = 0, std::uint64_t max = UINT64_MAX) const;
};

// An input refused because the board has too much waiting already (the
// server answers 429): the person may try again once the board caught up.
class Busy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SessionOptions {
  // Base of every run: sensor set-up and faults; live inputs are added to it.
  BoardOptions board;
  std::optional<Cycles> time_limit;  // the run ends there
  double hand_rate_dps = 90;         // how fast a hand turns the board
  double speed = 1;
  // How often the page hears of the run (host time).
  std::chrono::milliseconds frame_interval{33};
};

class Session {
 public:
  Session(const ElfImage& image, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Everything below may be called from any thread. Inputs are checked here
  // and throw std::invalid_argument with a message for the person, or Busy
  // when too much is waiting already.
  void set_speed(double speed);
  void step(Cycles board_time);  // runs that much board time, then holds
  void set_attitude(double roll, double pitch, double yaw);
  void tap(int axis, int direction);
  void send_serial(std::vector<std::uint8_t> bytes);
  void kill_flash();  // the glyph flash's SPI bus dies now
  void set_next_reset_faults(bool sensor_absent, bool flash_erased);
  void reset();
  // Brings the board to the next whole microsecond and returns the run so
  // far as a scenario, with what the console and the screen showed then.
  // Inputs take effect at the first whole microsecond after the board's
  // present time, never at it.
  Recording record();

  // The latest frame once it is newer than `seq` (or after `timeout`: the
  // same frame again). Returns nothing once the session is closing.
  std::optional<Frame> wait_frame(std::uint64_t seq, std::chrono::milliseconds timeout);
  // Console text (UTF-8) after `offset` in the run's console stream; moves
  // `offset` on. `run` tells the caller when a reset cleared the console;
  // text older than what is kept is skipped with a note.
  std::string console_since(std::uint64_t& run, std::uint64_t& offset);
  // Angle lines after `index` in the run's stream of them, as console_since
  // does for text (a new run starts again from 0; older points than the
  // session keeps are skipped).
  std::vector<ChartPoint> chart_since(std::uint64_t& run, std::uint64_t& index);

  void close();

 private:
  void loop();
  void new_board();
  void apply_commands(std::unique_lock<std::mutex>& lock);
  void steer();
  Cycles stamp() const;  // the next whole microsecond of board time after now
  void run_to(Cycles target);
  void publish();
  std::optional<ChartPoint> chart_point(const std::string& text, Cycles end);
  void post(std::function<void()> command, std::size_t serial_bytes = 0);

  const ElfImage& image_;
  SessionOptions options_;

  // Runner thread only.
  std::unique_ptr<Board> board_;
  GbkDecoder decoder_;
  plot::AngleLineReader angle_lines_;
  std::string line_;  // UTF-8, the console line under way
  std::optional<world::Vec3> steer_to_;  // roll, pitch, yaw a hand is asked to reach
  Cycles step_left_ = 0;
  std::chrono::steady_clock::time_point anchor_wall_, last_publish_, rate_wall_;
  Cycles anchor_board_ = 0, rate_board_ = 0;
  double rate_ = 0;
  std::string end_;

  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_runner_, wake_viewers_;
  struct Command {
    std::function<void()> run;
    std::size_t serial_bytes;  // serial input it gives the board
  };
  std::deque<Command> commands_;
  std::size_t serial_posted_ = 0;   // serial bytes in commands_
  std::size_t serial_pending_ = 0;  // the board's serial input not yet taken, as of the last look
  // Runner thread only: this run's console bytes, and how many.
  std::shared_ptr<std::FILE> transcript_;
  std::uint64_t transcript_size_ = 0;
  double speed_;
  bool sensor_absent_next_ = false, flash_erased_next_ = false;
  std::uint64_t run_ = 0;
  Frame frame_;
  std::string console_;          // UTF-8, the tail of the run's console
  std::deque<ChartPoint> chart_;    // the run's latest angle lines
  std::uint64_t chart_base_ = 0;    // stream index of chart_[0]
  std::uint64_t console_base_ = 0;  // stream offset of console_[0]
  bool closing_ = false;

  std::thread thread_;
};

}  // namespace kestrel::sim::live
