#include "sim/live/live_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <iconv.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/base/duration.h"
#include "sim/base/text_escape.h"
#include "sim/devices/ili9341/ili9341.h"

namespace kestrel::sim::live {

// The page, from page.html (see CMakeLists.txt).
extern const char* const kPageHtml;

namespace {

constexpr unsigned kWidth = Ili9341::kWidth, kHeight = Ili9341::kHeight;

std::string json_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", std::isfinite(v) ? v : 0.0);
  return buf;
}

std::string base64(const std::uint8_t* data, std::size_t n) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kDigits[v & 63] : '=';
  }
  return out;
}

// The rectangles of `now` that differ from `before`: rows that changed,
// grouped while consecutive, each group as wide as its changes. Pixels go
// as RGB565, little-endian, base64.
std::string panel_changes(const std::vector<std::uint16_t>& before, const std::vector<std::uint16_t>& now) {
  std::string out = "[";
  unsigned y = 0;
  while (y < kHeight) {
    auto row_span = [&](unsigned row, unsigned& lo, unsigned& hi) {
      const std::uint16_t* a = &before[row * kWidth];
      const std::uint16_t* b = &now[row * kWidth];
      lo = 0;
      while (lo < kWidth && a[lo] == b[lo]) ++lo;
      if (lo == kWidth) return false;
      hi = kWidth - 1;
      while (a[hi] == b[hi]) --hi;
      return true;
    };
    unsigned lo, hi;
    if (!row_span(y, lo, hi)) {
      ++y;
      continue;
    }
    unsigned y0 = y++, x0 = lo, x1 = hi;
    while (y < kHeight && row_span(y, lo, hi)) {
      x0 = std::min(x0, lo);
      x1 = std::max(x1, hi);
      ++y;
    }
    unsigned w = x1 - x0 + 1, h = y - y0;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(w * h * 2);
    for (unsigned r = y0; r < y; ++r)
      for (unsigned x = x0; x <= x1; ++x) {
        std::uint16_t v = now[r * kWidth + x];
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    if (out.size() > 1) out += ",";
    out += "{\"x\":" + std::to_string(x0) + ",\"y\":" + std::to_string(y0) + ",\"w\":" + std::to_string(w) +
           ",\"h\":" + std::to_string(h) + ",\"rgb565\":\"" + base64(bytes.data(), bytes.size()) + "\"}";
  }
  return out + "]";
}

std::string speed_name(double speed) {
  if (speed == kFastest) return "max";
  if (speed == 0) return "pause";
  return json_number(speed);
}

// What the server allows its clients (see the header).
constexpr std::size_t kWorkers = 64;
constexpr std::size_t kMaxSlowHeads = 32;
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kReadTimeout = std::chrono::seconds(2);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr auto kKeepAlive = std::chrono::seconds(5);
constexpr std::size_t kKeepAliveRequests = 100;
constexpr std::size_t kMaxBody = 64 * 1024;

using Clock = std::chrono::steady_clock;

// `bytes` random bytes from the kernel's generator, as hex.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t done = 0;
  while (done < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + done, raw.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("no random numbers for the page's token: ") + std::strerror(errno));
    done += std::size_t(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Compares in a time that does not depend on where the texts differ.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A connection as the server reads it: every read waits at most
// kReadTimeout, and all the reads of one request (its head and its body)
// end at a deadline, however slowly the bytes trickle in.
class DeadlineStream : public httplib::Stream {
 public:
  explicit DeadlineStream(socket_t sock) : sock_(sock) {}

  void set_deadline(Clock::time_point t) { deadline_ = t; }
  // The request head is in already, whole (a client that sent it at once).
  bool head_arrived() const {
    if (std::string_view(buffer_ + pos_, end_ - pos_).find("\r\n\r\n") != std::string_view::npos) return true;
    char peek[4096];
    ssize_t n = ::recv(sock_, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && std::string_view(peek, std::size_t(n)).find("\r\n\r\n") != std::string_view::npos;
  }
  // Waits up to `wait` for the next request of a kept-alive connection;
  // false when `stop` says so first or nothing comes.
  bool wait_for_request(Clock::duration wait, const std::function<bool()>& stop) const {
    Clock::time_point end = Clock::now() + wait;
    while (pos_ == end_) {
      if (stop()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{sock_, POLLIN, 0};
      int r = ::poll(&p, 1, int(std::min<long long>(left, 100)));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) return true;
    }
    return true;
  }

  bool is_readable() const override { return pos_ < end_ || wait(POLLIN, kReadTimeout, true); }
  bool is_writable() const override { return wait(POLLOUT, kWriteTimeout, false); }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == end_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      end_ = std::size_t(n);
    }
    std::size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, n);
    pos_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool wait(short events, Clock::duration timeout, bool reading) const {
    Clock::time_point end = Clock::now() + timeout;
    if (reading) end = std::min(end, deadline_);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{sock_, events, 0};
      int r = ::poll(&p, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = "";
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  socket_t sock_;
  Clock::time_point deadline_ = Clock::time_point::max();
  char buffer_[4096];
  std::size_t pos_ = 0, end_ = 0;
};

// cpp-httplib's server with the connection handling above: a deadline per
// request, and connections waiting for their request head (idle, or
// trickling it in) taking at most kMaxSlowHeads of the kWorkers workers.
// Past that a new connection whose head is not in already is answered 503
// at once, so a flood of slow clients is shed while a browser's requests
// (sent whole) go through.
class GuardedHttpServer : public httplib::Server {
 public:
  // Set by a handler that refused a request before its body was read: the
  // connection ends after the answer, rather than reading the body as the
  // next request. (A connection is served on one thread from start to end.)
  static inline thread_local bool close_after_answer = false;

  GuardedHttpServer() {
    new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    set_payload_max_length(kMaxBody);
  }
  // The library listens with a backlog of 5: a burst of connections (slow
  // clients among them) would leave a browser's waiting in the kernel for
  // seconds. Listening again on the bound socket widens it.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  // One of the kMaxSlowHeads places for a connection waiting for a
  // request head (idle, or trickling it in).
  class SlowPlace {
   public:
    explicit SlowPlace(std::atomic<std::size_t>& taken) : taken_(taken) {}
    ~SlowPlace() { release(); }
    bool take() {
      if (taken_.fetch_add(1) >= kMaxSlowHeads) {
        --taken_;
        return false;
      }
      held_ = true;
      return true;
    }
    void release() {
      if (held_) --taken_;
      held_ = false;
    }

   private:
    std::atomic<std::size_t>& taken_;
    bool held_ = false;
  };

  bool process_and_close_socket(socket_t sock) override {
    DeadlineStream stream(sock);
    bool served = false;
    for (std::size_t left = kKeepAliveRequests; left > 0; --left) {
      SlowPlace place(slow_heads_);
      if (!stream.head_arrived() && !place.take()) {
        if (left == kKeepAliveRequests) {
          const std::string body = "too many slow connections; try again soon\n";
          const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          stream.write(busy.data(), busy.size());
        }
        break;
      }
      if (!stream.wait_for_request(kKeepAlive, [this] { return svr_sock_ == INVALID_SOCKET; })) break;
      stream.set_deadline(Clock::now() + kRequestDeadline);
      bool closed = false;
      close_after_answer = false;
      served = process_request(stream, left == 1, closed, [&](httplib::Request&) { place.release(); });
      stream.set_deadline(Clock::time_point::max());
      if (!served || closed || close_after_answer) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  std::atomic<std::size_t> slow_heads_{0};
};

class BadRequest : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::string param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) throw BadRequest(std::string("missing parameter '") + name + "'");
  return req.get_param_value(name);
}

double number_param(const httplib::Request& req, const char* name) {
  std::string text = param(req, name);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || !std::isfinite(v))
    throw BadRequest(std::string("parameter '") + name + "': '" + text + "' is not a number");
  return v;
}

}  // namespace

std::vector<std::uint8_t> utf8_to_gbk(const std::string& text) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("this system's iconv has no GBK");
  std::vector<std::uint8_t> out(text.size() * 2 + 4);
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* dst = reinterpret_cast<char*>(out.data());
  std::size_t out_left = out.size();
  std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
  int err = errno;
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) {
    std::size_t at = text.size() - in_left;
    if (err == EILSEQ) {
      // Name the character: its UTF-8 sequence, as much as is there.
      std::size_t len = 1;
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      throw std::invalid_argument("the character '" + text.substr(at, len) + "' at byte " + std::to_string(at) +
                                  " has no GBK code (or the text is not UTF-8)");
    }
    throw std::invalid_argument("the text ends inside a UTF-8 sequence");
  }
  out.resize(out.size() - out_left);
  return out;
}

struct Server::Impl {
  Session& session;
  GuardedHttpServer http;
  const std::string token = random_hex(16);  // the page's: required on every input and stream
  const std::string page;                    // the page, with the token in it
  int port = 0;
  std::mutex mutex;
  std::string viewer;  // the page that has the board (random, like the token); empty: none yet
  std::optional<Recording> recording;

  explicit Impl(Session& s) : session(s), page(with_token(kPageHtml, token)) {}

  static std::string with_token(std::string html, const std::string& token) {
    const std::string mark = "@SESSION_TOKEN@";
    std::size_t at = html.find(mark);
    if (at == std::string::npos) throw std::logic_error("the page has no place for its token");
    return html.replace(at, mark.size(), token);
  }

  // Refuses, before its body is read, a request that does not come from the
  // page as served here: another Host (a DNS name rebound to 127.0.0.1),
  // another Origin or a cross-site fetch (any other page in the browser),
  // or no token (anything that has not read the page). Only the page itself
  // is served without a token: it is how the token gets to the page, and no
  // other site can read it.
  struct Refusal {
    int status = 0;  // 0: not refused
    std::string why;
  };
  Refusal refusal(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string ports = ":" + std::to_string(port);
    if (host != "127.0.0.1" + ports && host != "localhost" + ports)
      return {403, "this server answers only as 127.0.0.1" + ports + " or localhost" + ports + ", not as '" + host + "'"};
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1" + ports && origin != "http://localhost" + ports)
        return {403, "requests from pages of '" + origin + "' are not taken"};
    }
    if (req.has_header("Sec-Fetch-Site")) {
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (site != "same-origin" && site != "none") return {403, "requests from other sites are not taken"};
    }
    // cpp-httplib reads a chunked body, or one without a length, whole,
    // whatever its size: bodies come with a Content-Length or not at all
    // (a browser sends them so).
    const bool may_have_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "PRI";
    if (req.has_header("Transfer-Encoding") || (may_have_body && !req.has_header("Content-Length")))
      return {411, "a body must come with a Content-Length (and no Transfer-Encoding)"};
    if (req.has_header("Content-Length")) {
      const std::string length = req.get_header_value("Content-Length");
      if (length.size() > 7 || std::strtoull(length.c_str(), nullptr, 10) > kMaxBody)
        return {413, "the body is larger than " + std::to_string(kMaxBody) + " bytes"};
    }
    if (req.method == "GET" && req.path == "/") return {};
    std::string given = req.method == "POST" ? req.get_header_value("X-Kestrel-Token") : req.get_param_value("token");
    if (!same_secret(given, token)) return {403, "this needs the token of the page: reload the page"};
    return {};
  }

  // Inputs count only from the page that has the board.
  void check_viewer(const httplib::Request& req) {
    std::string id = param(req, "viewer");
    std::lock_guard<std::mutex> lock(mutex);
    if (viewer.empty() || !same_secret(id, viewer))
      throw std::logic_error("another page has taken over this board; reload to take it back");
  }

  void input(const char* path, std::function<void(const httplib::Request&, httplib::Response&)> action) {
    http.Post(path, [this, action](const httplib::Request& req, httplib::Response& res) {
      try {
        check_viewer(req);
        action(req, res);
        if (res.body.empty()) res.set_content("ok\n", "text/plain");
      } catch (const std::logic_error& e) {
        bool bad = dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
        res.status = bad ? 400 : 409;
        res.set_content(std::string(e.what()) + "\n", "text/plain");
      } catch (const Busy& e) {
        res.status = 429;
        res.set_header("Retry-After", "1");
        res.set_content(std::string(e.what()) + "\n", "text/plain");
      } catch (const std::exception& e) {
        res.status = 503;
        res.set_content(std::string(e.what()) + "\n", "text/plain");
      }
    });
  }

  void routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Refusal refused = refusal(req);
      if (refused.status == 0) return httplib::Server::HandlerResponse::Unhandled;
      res.status = refused.status;
      res.set_header("Connection", "close");
      GuardedHttpServer::close_after_answer = true;
      res.set_content(refused.why + "\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Content-Security-Policy", "frame-ancestors 'none'");  // no other page frames it to steer clicks
      res.set_content(page, "text/html; charset=utf-8");
    });
    http.Get("/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });

    input("/api/speed", [this](const httplib::Request& req, httplib::Response&) {
      std::string v = param(req, "speed");
      if (v == "max") session.set_speed(kFastest);
      else if (v == "pause") session.set_speed(0);
      else session.set_speed(number_param(req, "speed"));
    });
    input("/api/step", [this](const httplib::Request& req, httplib::Response&) {
      double ms = number_param(req, "ms");
      if (!(ms >= 0.001 && ms <= 60000)) throw BadRequest("step: from 0.001 to 60000 ms");
      session.step(static_cast<Cycles>(std::llround(ms * 1000)) * cycles_from_us(1));
    });
    input("/api/attitude", [this](const httplib::Request& req, httplib::Response&) {
      session.set_attitude(number_param(req, "roll"), number_param(req, "pitch"), number_param(req, "yaw"));
    });
    input("/api/tap", [this](const httplib::Request& req, httplib::Response&) {
      std::string axis = param(req, "axis"), direction = param(req, "direction");
      int a = axis == "x" ? 0 : axis == "y" ? 1 : axis == "z" ? 2 : -1;
      int d = direction == "up" ? 1 : direction == "down" ? -1 : 0;
      if (a < 0 || d == 0) throw BadRequest("tap: axis x, y or z and direction up or down");
      session.tap(a, d);
    });
    input("/api/serial", [this](const httplib::Request& req, httplib::Response&) {
      session.send_serial(utf8_to_gbk(param(req, "text")));
    });
    input("/api/fault", [this](const httplib::Request& req, httplib::Response&) {
      std::string kind = param(req, "kind");
      if (kind == "flash_dead") {
        session.kill_flash();
        return;
      }
      if (kind != "next_reset") throw BadRequest("fault: kind flash_dead or next_reset");
      auto flag = [&](const char* name) {
        std::string v = param(req, name);
        if (v != "0" && v != "1") throw BadRequest(std::string(name) + ": 0 or 1");
        return v == "1";
      };
      session.set_next_reset_faults(flag("sensor_absent"), flag("flash_erased"));
    });
    input("/api/reset", [this](const httplib::Request&, httplib::Response&) { session.reset(); });
    input("/api/record", [this](const httplib::Request&, httplib::Response& res) {
      Recording r = session.record();
      res.set_header("X-Board-Time", exact_time(r.at));
      res.set_content(r.scenario_yaml, "application/yaml; charset=utf-8");
      std::lock_guard<std::mutex> lock(mutex);
      recording = std::move(r);
    });
    auto saved = [this](const char* path, auto serve) {
      http.Get(path, [this, serve](const httplib::Request&, httplib::Response& res) {
        std::optional<Recording> r;
        {
          std::lock_guard<std::mutex> lock(mutex);
          r = recording;
        }
        if (!r) {
          res.status = 404;
          res.set_content("nothing recorded yet: press Save recording first\n", "text/plain");
          return;
        }
        serve(*r, res);
      });
    };
    saved("/api/recording.yaml", [](const Recording& r, httplib::Response& res) {
      res.set_content(r.scenario_yaml, "application/yaml; charset=utf-8");
    });
    saved("/api/recording-screen.png", [](const Recording& r, httplib::Response& res) {
      res.set_content(r.screen_png, "image/png");
    });
    // The transcript straight from its file, a piece at a time.
    saved("/api/recording-serial.bin", [](const Recording& r, httplib::Response& res) {
      res.set_content_provider(std::size_t(r.serial_size), "application/octet-stream",
                               [r](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string piece = r.serial(offset, std::min<std::size_t>(length, 64 * 1024));
                                 return sink.write(piece.data(), piece.size());
                               });
    });

    http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return;
      std::string what = res.status == 404   ? "no such page: " + req.method + " " + req.path
                         : res.status == 413 ? "the body is larger than " + std::to_string(kMaxBody) + " bytes"
                                             : "bad request (" + std::to_string(res.status) + ")";
      res.set_content(what + "\n", "text/plain");
    });
  }

static std::string exact_time(Cycles t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", seconds_from_cycles(t));
    return buf;
  }

  // One page's event stream. The page that connects last has the board.
  void events(httplib::Response& res) {
    const std::string me = random_hex(8);
    {
      std::lock_guard<std::mutex> lock(mutex);
      viewer = me;
    }
    struct Stream {
      bool greeted = false;
      std::uint64_t seq = 0, console_run = 0, console_offset = 0, chart_run = 0, chart_index = 0;
      std::vector<std::uint16_t> glass = std::vector<std::uint16_t>(kWidth * kHeight, 0);
    };
    auto stream = std::make_shared<Stream>();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [this, me, stream](std::size_t, httplib::DataSink& sink) {
      auto send = [&](const std::string& event, const std::string& data) {
        std::string text = "event: " + event + "\ndata: " + data + "\n\n";
        return sink.write(text.data(), text.size());
      };
      if (!stream->greeted) {
        stream->greeted = true;
        return send("hello", "{\"viewer\":\"" + me + "\"}");
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (viewer != me) {
          send("superseded", "{}");
          return false;
        }
      }
      std::optional<Frame> f = session.wait_frame(stream->seq, std::chrono::milliseconds(1000));
      if (!f) return false;  // closing
      if (f->seq == stream->seq) {
        // Nothing new: a comment line, which also finds out a closed page.
        return sink.is_writable() && sink.write(": idle\n\n", 8);
      }
      stream->seq = f->seq;
      std::uint64_t console_run = stream->console_run;
      std::string console = session.console_since(stream->console_run, stream->console_offset);
      bool new_run = console_run != stream->console_run;
      std::string panel = panel_changes(stream->glass, f->glass);
      // New angle lines for the chart: [t, printed pitch, roll, yaw, true pitch, roll, yaw].
      std::string chart = "[";
      for (const ChartPoint& p : session.chart_since(stream->chart_run, stream->chart_index)) {
        if (chart.size() > 1) chart += ',';
        char t[32];
        std::snprintf(t, sizeof t, "%.4f", p.t);
        chart += std::string("[") + t;
        // A printed angle that is not a number leaves a gap.
        for (double v : {p.printed.pitch, p.printed.roll, p.printed.yaw, p.truth.pitch, p.truth.roll, p.truth.yaw}) {
          // Nine digits: every digit of the firmware's six decimals.
          std::snprintf(t, sizeof t, ",%.9g", v);
          chart += std::isfinite(v) ? t : ",null";
        }
        chart += "]";
      }
      chart += "]";
      stream->glass = std::move(f->glass);
      std::string data = "{\"t\":" + json_number(seconds_from_cycles(f->now)) +
                         ",\"rtf\":" + json_number(f->real_time_factor) + ",\"speed\":\"" + speed_name(f->speed) +
                         "\",\"run\":" + std::to_string(f->run) + ",\"new_run\":" + (new_run ? "true" : "false") +
                         ",\"leds\":[" + (f->leds[0] ? "1," : "0,") + (f->leds[1] ? "1," : "0,") +
                         (f->leds[2] ? "1" : "0") + "],\"attitude\":[" + json_number(f->attitude_deg.x) + "," +
                         json_number(f->attitude_deg.y) + "," + json_number(f->attitude_deg.z) +
                         "],\"next_reset\":{\"sensor_absent\":" + (f->sensor_absent_next ? "true" : "false") +
                         ",\"flash_erased\":" + (f->flash_erased_next ? "true" : "false") +
                         "},\"end\":" + json_string(f->end) + ",\"console\":" + json_string(console) +
                         ",\"panel\":" + panel + ",\"chart\":" + chart + "}";
      return send("frame", data);
    });
  }
};

Server::Server(Session& session) : impl_(std::make_unique<Impl>(session)) {
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which lets
  // a second kestrel-sim bind the same port and take some of the page's
  // connections instead of saying that the port is taken.
  impl_->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impl_->routes();
}

Server::~Server() = default;

int Server::bind(int port) {
  int bound = port == 0 ? impl_->http.bind_to_any_port("127.0.0.1") : (impl_->http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + std::strerror(errno) + ")");
  impl_->port = bound;
  impl_->http.widen_backlog();
  return bound;
}

void Server::serve() { impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.stop(); }

const std::string& Server::token() const { return impl_->token; }

}  // namespace kestrel::sim::live
