#include "sim/live/live_server.h"

#include <httplib.h>
#include <iconv.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "sim/base/duration.h"
#include "sim/devices/ili9341/ili9341.h"

namespace kestrel::sim::live {

// The page, from page.html (see CMakeLists.txt).
extern const char* const kPageHtml;

namespace {

constexpr unsigned kWidth = Ili9341::kWidth, kHeight = Ili9341::kHeight;

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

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
  httplib::Server http;
  std::mutex mutex;
  std::uint64_t viewer = 0;  // the page that has the board; 0: none yet
  std::optional<Recording> recording;

  explicit Impl(Session& s) : session(s) {}

  // Inputs count only from the page that has the board.
  void check_viewer(const httplib::Request& req) {
    std::string id = param(req, "viewer");
    std::lock_guard<std::mutex> lock(mutex);
    if (id != std::to_string(viewer)) throw std::logic_error("another page has taken over this board; reload to take it back");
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
      } catch (const std::exception& e) {
        res.status = 503;
        res.set_content(std::string(e.what()) + "\n", "text/plain");
      }
    });
  }

  void routes() {
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPageHtml, "text/html; charset=utf-8");
    });
    http.Get("/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });

    input("/api/speed", [this](const httplib::Request& req, httplib::Response&) {
      std::string v = param(req, "speed");
      if (v == "max") session.set_speed(kFastest);
      else if (v == "pause") session.set_speed(0);
      else if (double f = number_param(req, "speed"); f > 0) session.set_speed(f);
      else throw BadRequest("speed: a positive factor, max or pause");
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
    auto saved = [this](const char* path, std::string Recording::*field, const char* type) {
      http.Get(path, [this, field, type](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!recording) {
          res.status = 404;
          res.set_content("nothing recorded yet: press Save recording first\n", "text/plain");
          return;
        }
        res.set_content((*recording).*field, type);
      });
    };
    saved("/api/recording.yaml", &Recording::scenario_yaml, "application/yaml; charset=utf-8");
    saved("/api/recording-serial.bin", &Recording::serial, "application/octet-stream");
    saved("/api/recording-screen.png", &Recording::screen_png, "image/png");

    http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return;
      std::string what = res.status == 404 ? "no such page: " + req.method + " " + req.path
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
    std::uint64_t me;
    {
      std::lock_guard<std::mutex> lock(mutex);
      me = ++viewer;
    }
    struct Stream {
      bool greeted = false;
      std::uint64_t seq = 0, console_run = 0, console_offset = 0;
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
        return send("hello", "{\"viewer\":" + std::to_string(me) + "}");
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
                         ",\"panel\":" + panel + "}";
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
  return bound;
}

void Server::serve() { impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.stop(); }

}  // namespace kestrel::sim::live
