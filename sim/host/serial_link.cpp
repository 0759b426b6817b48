#include "sim/host/serial_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "sim/host/http_peer.h"

namespace kestrel::sim::host {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The listening socket stays open for the whole run: one host at a time is
// served, the next connection is taken when it has gone. Writes do not
// block: what a slow host does not take is lost, as on a real line.
class TcpEndpoint : public SerialEndpoint {
 public:
  TcpEndpoint(int port, const std::function<void(const std::string&)>& note) : note_(note) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(errno_text("--serial tcp: socket"));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0) {
      std::string why = errno_text("--serial tcp: 127.0.0.1:" + std::to_string(port));
      ::close(listen_fd_);
      throw std::runtime_error(why);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    socket_ = true;
  }
  ~TcpEndpoint() override {
    if (in_fd_ >= 0) ::close(in_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  void wait_for_host() override {
    note_("serial line: waiting for a connection on 127.0.0.1:" + std::to_string(port_));
    int fd;
    do fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error(errno_text("--serial tcp: accept"));
    take(fd);
    note_("serial line: connected");
  }
  bool host_may_return() const override { return true; }
  bool host_returned() override {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    take(fd);
    return true;
  }
  // Holds a new host's first bytes back until they show it is no web page.
  bool read_available(std::vector<std::uint8_t>& out, std::size_t max) override {
    if (!judging_) return SerialEndpoint::read_available(out, max);
    std::vector<std::uint8_t> got;
    bool open = SerialEndpoint::read_available(got, max);
    first_.append(got.begin(), got.end());
    switch (judge_first_bytes(first_)) {
      case FirstBytes::Undecided:
        if (open) return true;
        [[fallthrough]];  // gone before its first line ended: it sent no request
      case FirstBytes::Other:
        out.insert(out.end(), first_.begin(), first_.end());
        first_.clear();
        judging_ = false;
        return open;
      case FirstBytes::Http:
        break;
    }
    // The descriptor stays open (shut down) until the next host takes its place.
    ::shutdown(in_fd_, SHUT_RDWR);
    first_.clear();
    judging_ = false;
    note_("serial line: refused a connection on 127.0.0.1:" + std::to_string(port_) +
          ": it began with an HTTP request (a web page can make the browser send one); none of its bytes reached "
          "the board");
    return false;
  }

 private:
  void take(int fd) {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = out_fd_ = fd;
    judging_ = true;
    first_.clear();
  }

  std::function<void(const std::string&)> note_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool judging_ = false;  // the host's first bytes have not shown what it is yet
  std::string first_;     // held back while judging
};

class PtyEndpoint : public SerialEndpoint {
 public:
  explicit PtyEndpoint(const std::function<void(const std::string&)>& note) : note_(note) {
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) throw std::runtime_error(errno_text("--serial pty"));
    in_fd_ = out_fd_ = fd;
    path_ = ::ptsname(fd);
    // A raw line: no echo, no line editing, no character translation, as a
    // serial port opened by a program that sets it up itself. Set through
    // the slave side, which is then closed again: the master reports a
    // hang-up until a program opens it.
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error(errno_text("--serial pty: " + path_));
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(slave, TCSANOW, &t);
    ::close(slave);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~PtyEndpoint() override { ::close(in_fd_); }
  bool host_may_return() const override { return true; }
  // A hung-up pseudo-terminal polls as readable for ever, with POLLHUP.
  bool host_returned() override {
    pollfd p{in_fd_, POLLIN, 0};
    ::poll(&p, 1, 0);
    return !(p.revents & POLLHUP);
  }
  void wait_for_host() override {
    note_("serial line: " + path_ + " (waiting for a program to open it)");
    for (;;) {
      pollfd p{in_fd_, POLLIN, 0};
      ::poll(&p, 1, 0);
      if (!(p.revents & POLLHUP)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    note_("serial line: " + path_ + " opened");
  }

 private:
  std::function<void(const std::string&)> note_;
  std::string path_;
};

// The terminal the simulator runs in: keys go to the board at once (no line
// editing, no local echo); Ctrl-C still ends the simulator.
termios g_saved_termios;
bool g_termios_saved = false;

void restore_terminal() {
  if (g_termios_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

extern "C" void restore_terminal_and_die(int sig) {
  restore_terminal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

class StdioEndpoint : public SerialEndpoint {
 public:
  StdioEndpoint() {
    in_fd_ = STDIN_FILENO;
    out_fd_ = STDOUT_FILENO;
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) {
      g_termios_saved = true;
      termios t = g_saved_termios;
      t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      t.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
      std::signal(SIGINT, restore_terminal_and_die);
      std::signal(SIGTERM, restore_terminal_and_die);
    }
  }
  ~StdioEndpoint() override { restore_terminal(); }
  bool carries_output() const override { return false; }
};

}  // namespace

SerialEndpoint::~SerialEndpoint() = default;

std::unique_ptr<SerialEndpoint> SerialEndpoint::open(const std::string& target,
                                                     const std::function<void(const std::string&)>& note) {
  if (target == "pty") return std::make_unique<PtyEndpoint>(note);
  if (target == "stdio") return std::make_unique<StdioEndpoint>();
  if (target.rfind("tcp:", 0) == 0) {
    std::string digits = target.substr(4);
    if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos) {
      int port = std::stoi(digits);
      if (port <= 65535) return std::make_unique<TcpEndpoint>(port, note);
    }
  }
  throw std::invalid_argument("--serial: '" + target + "' is not tcp:PORT (0 .. 65535), pty or stdio");
}

bool SerialEndpoint::read_available(std::vector<std::uint8_t>& out, std::size_t max) {
  if (host_gone_) return false;
  while (max > 0) {
    pollfd p{in_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return true;
    std::uint8_t buf[4096];
    ssize_t n = ::read(in_fd_, buf, std::min(sizeof buf, max));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {  // end of file, or EIO from a pseudo-terminal nobody holds open
      if (!host_may_return()) host_gone_ = true;
      return false;
    }
    out.insert(out.end(), buf, buf + n);
    max -= std::size_t(n);
  }
  return true;
}

bool SerialEndpoint::write(const std::string& bytes) {
  if (host_gone_) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = socket_ ? ::send(out_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                        : ::write(out_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Not taken (a full buffer, a host that has just gone and may return): lost.
    if (n < 0 && (errno == EAGAIN || (host_may_return() && (errno == EIO || errno == EPIPE || errno == ECONNRESET))))
      return true;
    if (n <= 0) {
      host_gone_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void LiveSerial::check_pace(double pace) {
  if (pace == 0 || (pace >= kMinPace && pace <= kMaxPace)) return;
  char text[160];
  std::snprintf(text, sizeof text, "--pace: %g is out of range: 0 (no limit) or a factor of real time from %g to %g",
                pace, kMinPace, kMaxPace);
  throw std::invalid_argument(text);
}

LiveSerial::LiveSerial(Board& board, SerialEndpoint& endpoint, double pace, std::function<void(const std::string&)> note)
    : board_(board), endpoint_(endpoint), pace_(pace), note_(std::move(note)) {
  check_pace(pace);
  console_seen_ = board_.console().transcript().size();
}

void LiveSerial::to_host() {
  const std::string& all = board_.console().transcript();
  if (all.size() == console_seen_) return;
  std::string fresh = all.substr(console_seen_);
  console_seen_ = all.size();
  if (endpoint_.carries_output() && endpoint_.write(fresh)) sent_ += fresh.size();
}

void LiveSerial::from_host(double wait_s) {
  int fd = endpoint_.input_fd();
  if (fd < 0 || host_away_) {
    // Look now and then whether a host has come back.
    if (wait_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait_s, 0.005)));
    if (fd < 0 || !endpoint_.host_returned()) return;
    host_away_ = false;
    fd = endpoint_.input_fd();
    if (note_) note_("serial line: the host is back");
  }
  std::size_t queued = board_.serial_input_pending();
  if (queued >= kHostQueueBytes) {
    // The board has all it can take: leave the host's bytes where they are.
    if (wait_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait_s));
    return;
  }
  pollfd p{fd, POLLIN, 0};
  const auto ns = static_cast<long long>(wait_s * 1e9);
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (::ppoll(&p, 1, &timeout, nullptr) <= 0) return;
  std::vector<std::uint8_t> bytes;
  bool open = endpoint_.read_available(bytes, kHostQueueBytes - queued);
  if (!bytes.empty()) {
    board_.send_serial(bytes, board_.clock().now());
    received_ += bytes.size();
  }
  if (!open && !host_away_) {
    host_away_ = true;
    if (note_)
      note_(endpoint_.host_may_return() ? "serial line: the host has gone; the board runs on until one connects again"
                                        : "serial line: the host has gone; the board runs on");
  }
}

RunEnd LiveSerial::run_until(Cycles until) {
  if (!started_) {
    started_ = true;
    wall_start_ = wall_seconds();
    board_start_ = board_.clock().now();
  }
  for (;;) {
    from_host(0);
    Cycles now = board_.clock().now();
    RunEnd end = board_.run_until(std::min(until, now + kSlice));
    to_host();
    if (end != RunEnd::TimeLimit || board_.clock().now() >= until) return end;
    if (pace_ <= 0) continue;
    // Wait, listening to the host, until the wall clock has caught up.
    for (;;) {
      double due = wall_start_ + seconds_from_cycles(board_.clock().now() - board_start_) / pace_;
      double ahead = due - wall_seconds();
      if (ahead <= 0) break;
      from_host(ahead);
    }
  }
}

}  // namespace kestrel::sim::host
