// The serial socket's surface: a board behind `--serial tcp:0` and a host
// that connects and sends generated traffic (bursts, floods far faster than
// the line, silence, disconnects and reconnects, half-closes), while the link
// runs the board at a generated pace. Rules: the host's bytes waiting on the
// board side never pass LiveSerial::kHostQueueBytes, the link never counts
// more bytes than the host sent, and pace values are accepted exactly when
// they are in range.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

#include "sim/board/board.h"
#include "sim/host/serial_link.h"
#include "tools/fuzz_front.h"

namespace kestrel::fuzz {
namespace {

using namespace kestrel::sim;
using kestrel::sim::host::LiveSerial;

// Gives up after 500 ms: the link serves one host at a time, and a
// connection past its listen backlog waits for a place.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, 500) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

class SerialTarget : public Target {
 public:
  explicit SerialTarget(const Setup& setup) : image_(ElfImage::load(setup.elf)) {
    options_.glyph_image = setup.glyph_image;
  }

  void run_case(std::mt19937_64& rng) override {
    check_pace_values(rng);
    Board board(image_, options_);
    std::atomic<int> port{-1};
    auto endpoint = host::SerialEndpoint::open("tcp:0", [&](const std::string& text) {
      auto at = text.find("127.0.0.1:");
      if (at != std::string::npos) port = std::stoi(text.substr(at + 10));
    });
    // The host's plan, made here so that it depends on the seed only.
    struct Action {
      enum Kind { Send, Reconnect, HalfClose, Quiet } kind;
      std::string bytes;
    };
    std::vector<Action> plan;
    std::size_t steps = 1 + pick(rng, 12);
    for (std::size_t i = 0; i < steps; ++i) {
      switch (pick(rng, 8)) {
        case 0: plan.push_back({Action::Reconnect, {}}); break;
        case 1: plan.push_back({Action::HalfClose, {}}); break;
        case 2: plan.push_back({Action::Quiet, {}}); break;
        case 3: plan.push_back({Action::Send, std::string(pick(rng, 2) ? 256 * 1024 : 1 << 20, 'U')}); break;  // a flood
        default: plan.push_back({Action::Send, random_bytes(rng, pick(rng, 3) ? pick(rng, 64) : pick(rng, 20000))});
      }
    }
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread host([&] {
      while (port < 0 && !stop) std::this_thread::yield();
      int fd = connect_to(port);
      for (const Action& a : plan) {
        if (stop) break;
        if (a.kind == Action::Reconnect || fd < 0) {
          if (fd >= 0) ::close(fd);
          fd = connect_to(port);
        } else if (a.kind == Action::HalfClose) {
          ::shutdown(fd, SHUT_WR);
        } else if (a.kind == Action::Quiet) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
          // Without blocking: a link that holds back leaves the rest unsent.
          for (std::size_t at = 0; at < a.bytes.size() && !stop;) {
            ssize_t n = ::send(fd, a.bytes.data() + at, a.bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            at += std::size_t(n);
            sent += std::uint64_t(n);
          }
        }
      }
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (fd >= 0) ::close(fd);
    });
    double pace = pick(rng, 3) ? 0 : 20 + double(pick(rng, 500));
    try {
      endpoint->wait_for_host();
      LiveSerial link(board, *endpoint, pace);
      Cycles until = cycles_from_ms(5 + pick(rng, 60));
      for (Cycles t = 0; t < until;) {
        t = std::min(until, t + LiveSerial::kSlice * (1 + pick(rng, 8)));
        link.run_until(t);
        if (board.serial_input_pending() > LiveSerial::kHostQueueBytes)
          throw Violation("the board holds " + std::to_string(board.serial_input_pending()) + " bytes of the host's, more than " +
                          std::to_string(LiveSerial::kHostQueueBytes));
      }
      stop = true;
      host.join();
      if (link.bytes_from_host() > sent)
        throw Violation("the link counts " + std::to_string(link.bytes_from_host()) + " bytes from a host that sent " +
                        std::to_string(sent.load()));
    } catch (...) {
      stop = true;
      if (host.joinable()) host.join();
      throw;
    }
  }

 private:
  static void check_pace_values(std::mt19937_64& rng) {
    static const double kPaces[] = {0, -0.0, 1e-300, 1e-12, 0.0009, 0.001, 1, 1000, 1000.5, 1e300, -1,
                                    NAN, INFINITY, -INFINITY, 5e-324};
    double pace = pick(rng, 2) ? kPaces[pick(rng, std::size(kPaces))] : std::ldexp(double(rng() >> 11), int(pick(rng, 80)) - 90);
    bool in_range = pace == 0 || (pace >= LiveSerial::kMinPace && pace <= LiveSerial::kMaxPace);
    bool accepted = true;
    try {
      LiveSerial::check_pace(pace);
    } catch (const std::invalid_argument&) {
      accepted = false;
    }
    if (accepted != in_range) throw Violation("pace " + std::to_string(pace) + (accepted ? " accepted" : " refused"));
  }

  ElfImage image_;
  BoardOptions options_;
};

}  // namespace

std::unique_ptr<Target> make_serial_target(const Setup& setup) { return std::make_unique<SerialTarget>(setup); }

}  // namespace kestrel::fuzz
