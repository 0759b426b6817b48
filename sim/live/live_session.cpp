#include "sim/live/live_session.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "sim/base/duration.h"
#include "sim/devices/ili9341/png.h"
#include "sim/world/scenario_writer.h"

namespace kestrel::sim::live {

namespace {

using Wall = std::chrono::steady_clock;

// Board time is released on a grid: stops at round board times, and few of
// them. At real-time speeds a run stops every 10 ms of board time at most
// (an input waits at most that long), running flat out every 100 ms.
//
// Few stops because a run that stops is not always bit for bit a run that
// passes through: a stop that lands on a status poll the core is about to
// fast-forward continues differently (seen with stops on every millisecond;
// rare, left to the core). A recording replays in one run, so each stop here
// is a chance to differ from it.
constexpr Cycles kPaced = cycles_from_ms(10);
constexpr Cycles kFlatOut = cycles_from_ms(100);
// Real-time pacing falls back to the present when the host lags this far
// behind, instead of running flat out to catch up.
constexpr Cycles kMaxLag = cycles_from_ms(250);
// The console keeps this much text for the page; a page that falls further
// behind is told that text was skipped.
constexpr std::size_t kConsoleKeep = 256 * 1024;

std::string screen_png(const Ili9341& lcd) {
  char path[] = "/tmp/kestrel-live-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("cannot make a temporary file for the screen");
  close(fd);
  std::string bytes;
  try {
    lcd.save_png(path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
  } catch (...) {
    unlink(path);
    throw;
  }
  unlink(path);
  return bytes;
}

std::string end_text(Board& board, RunEnd end) {
  switch (end) {
    case RunEnd::TimeLimit:
      return "";
    case RunEnd::MainReturned:
      return "main returned " + std::to_string(*board.main_result()) + " at " + format_time(*board.main_returned_at());
    default:
      return board.fault_report();
  }
}

}  // namespace

std::string Recording::serial(std::uint64_t offset, std::uint64_t max) const {
  std::string out;
  if (!serial_file || offset >= serial_size) return out;
  out.resize(std::size_t(std::min(max, serial_size - offset)));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fileno(serial_file.get()), &out[done], out.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot read the serial transcript back from its temporary file");
    done += std::size_t(n);
  }
  return out;
}

Session::Session(const ElfImage& image, SessionOptions options)
    : image_(image), options_(std::move(options)), speed_(options_.speed) {
  new_board();
  thread_ = std::thread([this] { loop(); });
}

Session::~Session() { close(); }

void Session::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_runner_.notify_all();
  wake_viewers_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Session::post(std::function<void()> command, std::size_t serial_bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.size() >= kMaxWaitingInputs)
      throw Busy("the board has " + std::to_string(commands_.size()) + " inputs waiting; try again in a moment");
    if (serial_bytes && serial_posted_ + serial_pending_ + serial_bytes > kSerialQueueBytes)
      throw Busy("the board's serial input is full (" + std::to_string(serial_posted_ + serial_pending_) + " of " +
                 std::to_string(kSerialQueueBytes) + " bytes waiting); try again once it has taken them");
    commands_.push_back(Command{std::move(command), serial_bytes});
    serial_posted_ += serial_bytes;
  }
  wake_runner_.notify_all();
}

void Session::set_speed(double speed) {
  if (!(speed == kFastest || speed == 0 || (speed >= kMinSpeed && speed <= kMaxSpeed)))
    throw std::invalid_argument("speed: 0 (pause), a factor from 0.01 to 1000, or fastest");
  post([this, speed] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      speed_ = speed;
    }
    step_left_ = 0;
    anchor_wall_ = Wall::now();
    anchor_board_ = board_->clock().now();
  });
}

void Session::step(Cycles board_time) {
  if (board_time == 0 || board_time > cycles_from_ms(60'000)) throw std::invalid_argument("step: between 1 us and 60 s");
  post([this, board_time] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      speed_ = 0;
    }
    step_left_ = board_time;
  });
}

void Session::set_attitude(double roll, double pitch, double yaw) {
  if (!std::isfinite(roll) || !std::isfinite(pitch) || !std::isfinite(yaw) || std::fabs(roll) > 180 ||
      std::fabs(pitch) > 90 || std::fabs(yaw) > 180)
    throw std::invalid_argument("attitude: roll and yaw within ±180°, pitch within ±90°");
  post([this, roll, pitch, yaw] { steer_to_ = world::Vec3{roll, pitch, yaw}; });
}

void Session::tap(int axis, int direction) {
  if (axis < 0 || axis > 2 || (direction != 1 && direction != -1)) throw std::invalid_argument("tap: axis x, y or z, direction up or down");
  post([this, axis, direction] {
    Tap t;
    t.at = stamp();
    t.axis = axis;
    t.direction = direction;
    board_->add_tap(t);
  });
}

void Session::send_serial(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) throw std::invalid_argument("serial input: nothing to send");
  if (bytes.size() > 4096) throw std::invalid_argument("serial input: at most 4096 bytes at once");
  std::size_t n = bytes.size();
  post([this, bytes = std::move(bytes)] { board_->add_serial_input(SerialInput{stamp(), bytes}); }, n);
}

void Session::kill_flash() {
  post([this] {
    Fault f;
    f.kind = Fault::Kind::FlashDead;
    f.at = stamp();
    board_->apply(f);
  });
}

void Session::set_next_reset_faults(bool sensor_absent, bool flash_erased) {
  std::lock_guard<std::mutex> lock(mutex_);
  sensor_absent_next_ = sensor_absent;
  flash_erased_next_ = flash_erased;
}

void Session::reset() {
  post([this] { new_board(); });
}

Recording Session::record() {
  auto promise = std::make_shared<std::promise<Recording>>();
  auto future = promise->get_future();
  post([this, promise] {
    try {
      // A run stopped at its time limit replays to that limit.
      Cycles at = options_.time_limit && board_->clock().now() >= *options_.time_limit ? *options_.time_limit : stamp();
      run_to(at);
      Recording r;
      r.at = at;
      Scenario sc = board_->scenario();
      sc.name = "recorded at the live page";
      sc.duration = at;
      r.scenario_yaml = write_scenario(sc);
      if (std::fflush(transcript_.get()) != 0 || std::ferror(transcript_.get()))
        throw std::runtime_error(std::string("cannot keep the serial transcript in a temporary file: ") +
                                 std::strerror(errno));
      r.serial_file = transcript_;
      r.serial_size = transcript_size_;
      r.screen_png = screen_png(board_->lcd());
      promise->set_value(std::move(r));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("the board did not answer within 10 s");
  return future.get();
}

std::optional<Frame> Session::wait_frame(std::uint64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_viewers_.wait_for(lock, timeout, [&] { return closing_ || frame_.seq > seq; });
  if (closing_) return std::nullopt;
  return frame_;
}

std::string Session::console_since(std::uint64_t& run, std::uint64_t& offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string skipped;
  if (run != run_) {
    run = run_;
    offset = 0;
  }
  if (offset < console_base_) {
    skipped = "\n[… " + std::to_string(console_base_ - offset) + " bytes of earlier output skipped …]\n";
    offset = console_base_;
  }
  std::string text = skipped + console_.substr(offset - console_base_);
  offset = console_base_ + console_.size();
  return text;
}

std::vector<ChartPoint> Session::chart_since(std::uint64_t& run, std::uint64_t& index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (run != run_) {
    run = run_;
    index = 0;
  }
  index = std::max(index, chart_base_);
  std::vector<ChartPoint> points(chart_.begin() + static_cast<std::ptrdiff_t>(index - chart_base_), chart_.end());
  index = chart_base_ + chart_.size();
  return points;
}

// Runner thread: the console's text as it comes, line by line, read with
// the campaign's angle pattern; a completed angle line is a chart point.
std::optional<ChartPoint> Session::chart_point(const std::string& text, Cycles end) {
  std::optional<ChartPoint> point;
  for (char ch : text) {
    if (ch != '\n') {
      // A line without an end (a stuck stream of bytes) is not an angle line.
      if (line_.size() < 256) line_.push_back(ch);
      continue;
    }
    std::size_t b = line_.find_first_not_of(" \t\r"), e = line_.find_last_not_of(" \t\r");
    if (b != std::string::npos)
      if (std::optional<plot::Angles> a = angle_lines_.read(line_.substr(b, e - b + 1)))
        point = ChartPoint{seconds_from_cycles(end), *a, plot::true_angles(board_->world(), end)};
    line_.clear();
  }
  return point;
}

void Session::new_board() {
  BoardOptions opts = options_.board;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Fault f;
    if (sensor_absent_next_) {
      f.kind = Fault::Kind::SensorAbsent;
      opts.scenario.faults.push_back(f);
    }
    if (flash_erased_next_) {
      f.kind = Fault::Kind::FlashErased;
      opts.scenario.faults.push_back(f);
    }
  }
  // An unnamed temporary file: gone with the last recording that holds it,
  // or with the process however it ends.
  std::shared_ptr<std::FILE> transcript(std::tmpfile(), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!transcript)
    throw std::runtime_error(std::string("cannot make a temporary file for the serial transcript: ") + std::strerror(errno));
  board_.reset();  // one board at a time
  board_ = std::make_unique<Board>(image_, opts);
  transcript_ = std::move(transcript);
  transcript_size_ = 0;
  board_->console().divert_transcript([this](std::uint8_t byte) {
    std::fputc(byte, transcript_.get());
    ++transcript_size_;
  });
  decoder_ = GbkDecoder{};
  steer_to_.reset();
  step_left_ = 0;
  end_.clear();
  line_.clear();
  board_->observe_serial([this](std::uint8_t byte, std::uint32_t, Cycles end) {
    std::string text = decoder_.feed(byte);
    if (text.empty()) return;
    std::optional<ChartPoint> point = chart_point(text, end);
    std::lock_guard<std::mutex> lock(mutex_);
    if (point) {
      chart_.push_back(*point);
      while (chart_.size() > kChartKeepPoints || chart_.back().t - chart_.front().t > kChartKeepSeconds) {
        chart_.pop_front();
        ++chart_base_;
      }
    }
    console_ += text;
    if (console_.size() > 2 * kConsoleKeep) {
      // Cut at a character boundary, never inside a UTF-8 sequence.
      std::size_t cut = console_.size() - kConsoleKeep;
      while (cut < console_.size() && (static_cast<unsigned char>(console_[cut]) & 0xC0) == 0x80) ++cut;
      console_.erase(0, cut);
      console_base_ += cut;
    }
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++run_;
    console_.clear();
    console_base_ = 0;
    chart_.clear();
    chart_base_ = 0;
  }
  anchor_wall_ = rate_wall_ = Wall::now();
  anchor_board_ = rate_board_ = 0;
  rate_ = 0;
}

// Strictly after the present: the board may already have looked at the
// world at its present time (a sensor sample due then), and an input must not
// change what was seen.
Cycles Session::stamp() const {
  constexpr Cycles kMicro = cycles_from_us(1);
  return (board_->clock().now() / kMicro + 1) * kMicro;
}

// A hand asked to turn the board starts when the board has finished the
// previous turn: the motion so far never changes, only what follows it.
void Session::steer() {
  if (!steer_to_ || !end_.empty()) return;
  Cycles at = stamp();
  if (board_->world().motion_end() > at) return;
  const auto& motion = board_->world().motion();
  world::Vec3 target = *steer_to_;
  steer_to_.reset();
  if (!motion.empty() && motion.back().roll == target.x && motion.back().pitch == target.y &&
      motion.back().yaw == target.z)
    return;
  if (motion.empty() && target.x == 0 && target.y == 0 && target.z == 0) return;
  board_->hand_turn(at, target.x, target.y, target.z, options_.hand_rate_dps);
}

void Session::run_to(Cycles target) {
  if (!end_.empty()) return;
  if (options_.time_limit) target = std::min(target, *options_.time_limit);
  end_ = end_text(*board_, board_->run_until(target));
  if (end_.empty() && options_.time_limit && board_->clock().now() >= *options_.time_limit)
    end_ = "stopped at the time limit, " + format_time(board_->clock().now());
}

void Session::apply_commands(std::unique_lock<std::mutex>& lock) {
  while (!commands_.empty()) {
    Command command = std::move(commands_.front());
    commands_.pop_front();
    serial_posted_ -= command.serial_bytes;
    serial_pending_ += command.serial_bytes;  // until the next look at the board
    lock.unlock();
    try {
      command.run();
    } catch (const std::exception& e) {
      // Inputs were checked when they were given; what the board still
      // refuses is reported, and the run goes on.
      std::lock_guard<std::mutex> relock(mutex_);
      console_ += std::string("\n[live page: ") + e.what() + "]\n";
    }
    lock.lock();
  }
}

void Session::publish() {
  Wall::time_point wall = Wall::now();
  Cycles now = board_->clock().now();
  double wall_s = std::chrono::duration<double>(wall - rate_wall_).count();
  if (wall_s >= 0.5) {
    rate_ = seconds_from_cycles(now - rate_board_) / wall_s;
    rate_wall_ = wall;
    rate_board_ = now;
  }
  Frame f;
  f.now = now;
  f.real_time_factor = rate_;
  for (unsigned i = 0; i < 3; ++i) f.leds[i] = board_->led(i).lit();
  f.glass = board_->lcd().glass();
  world::Quat q = board_->world().board_orientation(now);
  f.attitude_deg = world::Vec3{q.roll(), q.pitch(), q.yaw()} * world::rad2deg(1.0);
  f.end = end_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    f.seq = frame_.seq + 1;
    f.run = run_;
    f.speed = speed_;
    f.sensor_absent_next = sensor_absent_next_;
    f.flash_erased_next = flash_erased_next_;
    frame_ = std::move(f);
  }
  last_publish_ = wall;
  wake_viewers_.notify_all();
}

void Session::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  Cycles published_at = kNever;
  std::uint64_t published_run = 0;
  while (!closing_) {
    bool commanded = !commands_.empty();
    apply_commands(lock);
    double speed = speed_;
    lock.unlock();
    steer();

    Wall::time_point wall = Wall::now();
    Cycles now = board_->clock().now();
    bool running = end_.empty() && (speed != 0 || step_left_ > 0);
    Wall::time_point wake = wall + options_.frame_interval;
    if (running) {
      Cycles target;
      if (step_left_ > 0) {
        target = now + step_left_;
        step_left_ = 0;
      } else if (speed == kFastest) {
        target = (now / kFlatOut + 1) * kFlatOut;
      } else {
        double elapsed = std::chrono::duration<double>(wall - anchor_wall_).count();
        auto due = anchor_board_ + static_cast<Cycles>(elapsed * speed * kCoreHz);
        if (due > now + kMaxLag) {
          anchor_wall_ = wall;
          anchor_board_ = now;
          due = now;
        }
        target = std::min(due, now + kFlatOut) / kPaced * kPaced;
        if (target <= now) {
          // Sleep until the next grid time falls due.
          Cycles next = (now / kPaced + 1) * kPaced;
          auto ahead = std::chrono::duration<double>(seconds_from_cycles(next - std::min(next, due)) / speed);
          wake = std::min(wake, wall + std::chrono::duration_cast<Wall::duration>(ahead));
          running = false;
        }
      }
      if (running) run_to(target);
    }
    {
      std::lock_guard<std::mutex> relock(mutex_);
      serial_pending_ = board_->serial_input_pending();
    }
    Wall::time_point after = Wall::now();
    bool changed = commanded || board_->clock().now() != published_at || run_ != published_run;
    if (after - last_publish_ >= options_.frame_interval && (changed || after - last_publish_ >= std::chrono::seconds(1))) {
      publish();
      published_at = board_->clock().now();
      published_run = run_;
    }
    lock.lock();
    if (!running && commands_.empty() && !closing_) wake_runner_.wait_until(lock, wake);
  }
}

}  // namespace kestrel::sim::live
