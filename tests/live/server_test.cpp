// The live page's server as a page and a person use it, and as a careless or
// hostile client does: answers, errors, a second page, a closed page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "sim/live/live_server.h"
#include "sim/live/live_session.h"
#include "sim/plot/series.h"
#include "sim/world/motion_world.h"
#include "sim/world/scenario.h"
#include "tests/support/board_harness.h"
#include "tests/support/loopback.h"

namespace kestrel::sim::live {
namespace {

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ElfImage::load(test::firmware_file("kestrel.elf"));
    SessionOptions o;
    o.board.scenario = resting_board_scenario();
    o.board.glyph_image = test::glyph_image_file();
    o.speed = kFastest;
    o.frame_interval = std::chrono::milliseconds(10);
    session_ = std::make_unique<Session>(image_, o);
    server_ = std::make_unique<Server>(*session_);
    port_ = server_->bind(0);
    serving_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    session_->close();
    server_->stop();
    serving_.join();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  // An input as the page sends it: with the page's token.
  httplib::Result post(const std::string& path, const httplib::Params& params) {
    return client().Post(path.c_str(), httplib::Headers{{"X-Kestrel-Token", server_->token()}}, params);
  }

  // Opens the event stream and reads until `enough` says so (or 10 s pass).
  // Returns everything read.
  std::string read_events(const std::function<bool(const std::string&)>& enough) {
    std::string got;
    auto start = std::chrono::steady_clock::now();
    client().Get(("/events?token=" + server_->token()).c_str(), [&](const char* data, std::size_t n) {
      got.append(data, n);
      return !enough(got) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
    });
    return got;
  }

  static std::string viewer_of(const std::string& events) {
    auto at = events.find("\"viewer\":\"");
    return at == std::string::npos ? "" : events.substr(at + 10, events.find('"', at + 10) - at - 10);
  }

  // The speed a frame shows, a few frames on (inputs taken meanwhile are in).
  std::string shown_speed() {
    std::string events = read_events([](const std::string& s) {
      std::size_t frames = 0;
      for (std::size_t at = s.find("event: frame"); at != std::string::npos; at = s.find("event: frame", at + 1)) ++frames;
      return frames >= 3;
    });
    auto at = events.rfind("\"speed\":\"");
    return at == std::string::npos ? "" : events.substr(at + 9, events.find('"', at + 9) - at - 9);
  }

  // A raw request on its own connection; returns the whole answer.
  std::string raw_request(const std::string& request) {
    int fd = kestrel::test::connect_loopback(static_cast<std::uint16_t>(port_));
    if (fd < 0) return "";
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
    close(fd);
    return answer;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  ElfImage image_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(LiveServer, PageAndEventStreamShowTheRunningBoard) {
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("const token = \"" + server_->token() + "\""), std::string::npos);
  EXPECT_EQ(server_->token().size(), 32u);
  EXPECT_NE(page->body.find("<canvas id=\"lcd\" width=\"240\" height=\"320\">"), std::string::npos);
  EXPECT_EQ(page->body.find("http"), std::string::npos) << "the page loads nothing from elsewhere";

  // The first frame carries what the firmware drew so far; later frames
  // only what changed, nothing at all while the screen stands still.
  std::string events = read_events([](const std::string& s) {
    return s.find("ID is 104") != std::string::npos && s.find("\"panel\":[]") != std::string::npos;
  });
  EXPECT_NE(events.find("event: hello"), std::string::npos);
  EXPECT_NE(events.find("ID is 104"), std::string::npos);
  EXPECT_NE(events.find("\"panel\":[{\"x\":"), std::string::npos);
  EXPECT_NE(events.find("\"panel\":[]"), std::string::npos);
}

// The chart's feed: each angle line the console shows, with the board time
// it ended and the true attitude then (the board turned by the page).
TEST_F(LiveServer, ChartPointsAreThePrintedLinesAgainstTheTruth) {
  std::string viewer = viewer_of(read_events([](const std::string& s) { return s.find("event: frame") != std::string::npos; }));
  ASSERT_FALSE(viewer.empty());
  ASSERT_EQ(post("/api/attitude", {{"viewer", viewer}, {"roll", "0"}, {"pitch", "20"}, {"yaw", "0"}})->status, 200);
  std::string events = read_events([](const std::string& s) {
    std::size_t lines = 0;
    for (std::size_t at = s.find("Pitch is:"); at != std::string::npos; at = s.find("Pitch is:", at + 1)) ++lines;
    return lines >= 120;
  });
  std::string console;
  std::vector<std::vector<double>> points;
  const std::string head = "event: frame\ndata: ";
  for (std::size_t at = events.find(head); at != std::string::npos; at = events.find(head, at + 1)) {
    std::size_t from = at + head.size();
    if (events.find('\n', from) == std::string::npos) break;  // the last frame, cut off by the reader
    auto frame = nlohmann::json::parse(events.substr(from, events.find('\n', from) - from));
    console += frame["console"].get<std::string>();
    for (const auto& p : frame["chart"]) points.push_back(p.get<std::vector<double>>());
  }
  std::vector<std::array<double, 3>> printed;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    double p, r, y;
    if (std::sscanf(line.c_str(), "Pitch is:%lf,Roll is:%lf,Yaw is:%lf", &p, &r, &y) == 3) printed.push_back({p, r, y});
  }
  // The last line may still be under way in the console, not yet a point.
  ASSERT_GE(printed.size(), 100u);
  ASSERT_GE(points.size() + 1, printed.size());
  ASSERT_LE(points.size(), printed.size());
  MotionWorld world(parse_scenario(session_->record().scenario_yaml));
  double largest_pitch = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    ASSERT_EQ(points[i].size(), 7u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(points[i][1 + k], printed[i][k]) << "point " << i;
    plot::Angles truth = plot::true_angles(world, cycles_from_us(static_cast<Cycles>(std::llround(points[i][0] * 1e6))));
    // The time is sent to 0.1 ms, in which the hand turns the board 0.009 degrees.
    EXPECT_NEAR(points[i][4], truth.pitch, 0.01) << "point " << i;
    EXPECT_NEAR(points[i][5], truth.roll, 0.01);
    EXPECT_NEAR(points[i][6], truth.yaw, 0.01);
    if (i) EXPECT_GT(points[i][0], points[i - 1][0]);
    largest_pitch = std::max(largest_pitch, points[i][4]);
  }
  EXPECT_GT(largest_pitch, 1) << "the turn shows in the truth";
}

TEST_F(LiveServer, BadInputGetsAClearAnswerAndTheRunGoesOn) {
  std::string viewer = viewer_of(read_events([](const std::string& s) { return s.find("event: frame") != std::string::npos; }));
  ASSERT_FALSE(viewer.empty());
  struct Case {
    const char* path;
    httplib::Params params;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"/api/attitude", {{"roll", "0"}, {"pitch", "10"}, {"yaw", "0"}}, 400, "missing parameter 'viewer'"},
      {"/api/attitude", {{"viewer", "999"}, {"roll", "0"}, {"pitch", "10"}, {"yaw", "0"}}, 409, "another page"},
      {"/api/attitude", {{"viewer", viewer}, {"roll", "0"}, {"pitch", "ten"}, {"yaw", "0"}}, 400, "not a number"},
      {"/api/attitude", {{"viewer", viewer}, {"roll", "0"}, {"pitch", "95"}, {"yaw", "0"}}, 400, "pitch within"},
      {"/api/tap", {{"viewer", viewer}, {"axis", "w"}, {"direction", "up"}}, 400, "axis x, y or z"},
      {"/api/speed", {{"viewer", viewer}, {"speed", "-3"}}, 400, "speed"},
      {"/api/speed", {{"viewer", viewer}, {"speed", "1e-12"}}, 400, "from 0.01 to 1000"},
      {"/api/speed", {{"viewer", viewer}, {"speed", "nan"}}, 400, "not a number"},
      {"/api/speed", {{"viewer", viewer}, {"speed", "inf"}}, 400, "not a number"},
      {"/api/speed", {{"viewer", viewer}, {"speed", "1e309"}}, 400, "not a number"},
      {"/api/step", {{"viewer", viewer}, {"ms", "0"}}, 400, "step"},
      {"/api/serial", {{"viewer", viewer}, {"text", "\xF0\x9F\x98\x80"}}, 400, "has no GBK code"},
      {"/api/serial", {{"viewer", viewer}, {"text", "\xC4"}}, 400, "UTF-8"},
      {"/api/fault", {{"viewer", viewer}, {"kind", "meteor"}}, 400, "kind"},
      {"/api/nothing", {{"viewer", viewer}}, 404, "no such page"},
  };
  for (const Case& c : cases) {
    auto res = post(c.path, c.params);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body;
    EXPECT_NE(res->body.find(c.says), std::string::npos) << c.path << ": " << res->body;
  }
  auto none = client().Get(("/api/recording.yaml?token=" + server_->token()).c_str());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  // Not HTTP at all, straight on the socket.
  int fd = kestrel::test::connect_loopback(static_cast<std::uint16_t>(port_));
  ASSERT_GE(fd, 0);
  const char garbage[] = "\x16\x03\x01 hello?\r\n\r\n";
  ASSERT_GT(write(fd, garbage, sizeof garbage - 1), 0);
  char answer[64] = {};
  ASSERT_GT(read(fd, answer, sizeof answer - 1), 0);
  close(fd);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 400", 0), 0u) << answer;

  // The board kept running through all of it.
  std::string later = read_events([](const std::string& s) { return s.find("ID is 104") != std::string::npos; });
  EXPECT_NE(later.find("ID is 104"), std::string::npos);
}

TEST_F(LiveServer, ANewerPageTakesOverAndAClosedOneLeavesNoTrace) {
  // The first page opens and closes without a word (a closed tab).
  std::string first = viewer_of(read_events([](const std::string& s) { return s.find("event: frame") != std::string::npos; }));
  // A page that stays open, and a newer one that takes over from it.
  std::atomic<bool> connected{false}, superseded{false};
  std::string second;
  std::thread older([&] {
    second = viewer_of(read_events([&](const std::string& s) {
      connected = s.find("event: frame") != std::string::npos;
      superseded = s.find("event: superseded") != std::string::npos;
      return superseded.load();
    }));
  });
  while (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string third = viewer_of(read_events([](const std::string& s) { return s.find("event: frame") != std::string::npos; }));
  older.join();
  EXPECT_TRUE(superseded);
  ASSERT_NE(second, third);
  httplib::Params pitch = {{"roll", "0"}, {"pitch", "5"}, {"yaw", "0"}};
  for (const auto& [id, status] : {std::pair{first, 409}, std::pair{second, 409}, std::pair{third, 200}}) {
    httplib::Params p = pitch;
    p.emplace("viewer", id);
    auto res = post("/api/attitude", p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << "viewer " << id << ": " << res->body;
  }
}

TEST_F(LiveServer, RecordingReplaysToWhatThePageShowed) {
  std::string viewer = viewer_of(read_events([](const std::string& s) { return s.find("ID is 104") != std::string::npos; }));
  for (auto [path, params] : {std::pair<const char*, httplib::Params>{"/api/attitude", {{"roll", "-10"}, {"pitch", "20"}, {"yaw", "0"}}},
                              {"/api/tap", {{"axis", "z"}, {"direction", "down"}}},
                              {"/api/serial", {{"text", "你好\r"}}}}) {
    params.emplace("viewer", viewer);
    auto res = post(path, params);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // host time: the board runs on meanwhile
  auto recorded = post("/api/record", httplib::Params{{"viewer", viewer}});
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->status, 200) << recorded->body;
  auto serial = client().Get(("/api/recording-serial.bin?token=" + server_->token()).c_str());
  ASSERT_TRUE(serial);
  Scenario sc = parse_scenario(recorded->body, "recording");
  ASSERT_TRUE(sc.duration);
  ASSERT_EQ(sc.serial_input.size(), 1u);
  EXPECT_EQ(sc.serial_input[0].bytes, (std::vector<std::uint8_t>{0xC4, 0xE3, 0xBA, 0xC3, '\r'}));
  EXPECT_EQ(sc.taps.size(), 1u);
  EXPECT_FALSE(sc.motion.empty());

  BoardOptions o;
  o.scenario = sc;
  o.glyph_image = test::glyph_image_file();
  Board replay(image_, o);
  replay.run_until(*sc.duration);
  EXPECT_EQ(replay.console().transcript(), serial->body);
}


// Everything but the page's own requests is refused before it can touch the
// board: another site's page (Origin, Sec-Fetch-Site), a DNS name rebound to
// 127.0.0.1 (Host), anything without the page's token, and a bare GET of the
// event stream, which must not take the board from the page that has it.
TEST_F(LiveServer, OnlyThePageItselfCanSteerTheBoard) {
  std::string viewer = viewer_of(read_events([](const std::string& s) { return s.find("event: frame") != std::string::npos; }));
  ASSERT_FALSE(viewer.empty());
  const std::string token = server_->token();
  const std::string pause = "speed=pause&viewer=" + viewer;
  auto post_pause = [&](const std::string& headers) {
    return raw_request("POST /api/speed HTTP/1.1\r\n" + headers + "Content-Type: application/x-www-form-urlencoded\r\n" +
                       "Content-Length: " + std::to_string(pause.size()) + "\r\nConnection: close\r\n\r\n" + pause);
  };
  struct Case {
    const char* what;
    std::string request;
    const char* says;
  };
  const std::string right_host = "Host: " + host() + "\r\n";
  const std::string right_token = "X-Kestrel-Token: " + token + "\r\n";
  const Case cases[] = {
      {"no token", post_pause(right_host), "token"},
      {"a wrong token", post_pause(right_host + "X-Kestrel-Token: " + std::string(32, '0') + "\r\n"), "token"},
      {"the token in the query", raw_request("POST /api/speed?token=" + token + " HTTP/1.1\r\n" + right_host +
                                             "Content-Length: 0\r\nConnection: close\r\n\r\n"), "token"},
      {"another site's page", post_pause(right_host + right_token + "Origin: http://127.0.0.2:8000\r\n"), "127.0.0.2"},
      {"a null origin", post_pause(right_host + right_token + "Origin: null\r\n"), "null"},
      {"a cross-site fetch", post_pause(right_host + right_token + "Sec-Fetch-Site: cross-site\r\n"), "other sites"},
      {"a rebound name", post_pause("Host: attacker.example:" + std::to_string(port_) + "\r\n" + right_token), "attacker.example"},
      {"another port", post_pause("Host: 127.0.0.1:1\r\n" + right_token), "answers only as"},
      {"no Host", post_pause(right_token), "answers only as"},
      {"the page for a rebound name", raw_request("GET / HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n"), "attacker"},
      {"a bare event stream", raw_request("GET /events HTTP/1.1\r\n" + right_host + "Connection: close\r\n\r\n"), "token"},
      {"the recording without the token",
       raw_request("GET /api/recording-serial.bin HTTP/1.1\r\n" + right_host + "Connection: close\r\n\r\n"), "token"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request.rfind("HTTP/1.1 403", 0), 0u) << c.what << ":\n" << c.request;
    EXPECT_NE(c.request.find(c.says), std::string::npos) << c.what << ":\n" << c.request;
  }
  // The board runs on as the page set it, and the page still has it.
  EXPECT_EQ(shown_speed(), "max");
  std::string current = viewer_of(read_events([](const std::string& s) { return s.find("event: frame") != std::string::npos; }));
  auto res = post("/api/speed", {{"viewer", current}, {"speed", "pause"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(shown_speed(), "pause");
  // The page's own requests, as a browser sends them, go through.
  std::string same_origin = post_pause(right_host + right_token + "Origin: http://" + host() + "\r\nSec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(same_origin.rfind("HTTP/1.1 409", 0), 0u) << "the viewer of an older stream is refused, not the request:\n" << same_origin;
  // Viewer ids are as unguessable as the token.
  EXPECT_EQ(current.size(), 16u);
  EXPECT_NE(current, viewer);
}

// No body is read past 64 KiB, whatever its type; none without a length; the serial
// input waiting for the board is bounded, and past it the page hears 429.
TEST_F(LiveServer, BodiesAndQueuesAreBounded) {
  std::string viewer = viewer_of(read_events([](const std::string& s) { return s.find("event: frame") != std::string::npos; }));
  const std::string head = "POST /api/serial HTTP/1.1\r\nHost: " + host() + "\r\nX-Kestrel-Token: " + server_->token() +
                           "\r\nConnection: close\r\n";
  const std::string big(200 * 1024, 'x');
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"octet-stream", head + "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(big.size()) +
                           "\r\n\r\n" + big, "413"},
      {"form", head + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(big.size()) + "\r\n\r\n" + big, "413"},
      {"a length past any size", head + "Content-Length: 99999999999999999999999\r\n\r\nx", "413"},
      {"a negative length", head + "Content-Length: -1\r\n\r\nx", "413"},
      {"no length: read to the end", head + "Content-Type: application/octet-stream\r\n\r\n" + big, "411"},
      {"chunked", head + "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      [&] {
                        std::string chunks;
                        for (int i = 0; i < 4; ++i) chunks += "c800\r\n" + big.substr(0, 0xc800) + "\r\n";
                        return chunks + "0\r\n\r\n";
                      }(), "411"},
  };
  for (const Case& c : cases) {
    std::string answer = raw_request(c.request);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ":\n" << answer.substr(0, 200);
  }

  // Held still, the board takes no serial input: 16 KiB wait, then 429.
  ASSERT_EQ(post("/api/speed", {{"viewer", viewer}, {"speed", "pause"}})->status, 200);
  const std::string text(4096, 'a');
  int accepted = 0;
  std::optional<httplib::Response> refused;
  for (int i = 0; i < 10; ++i) {
    auto res = post("/api/serial", {{"viewer", viewer}, {"text", text}});
    ASSERT_TRUE(res);
    if (res->status != 200) {
      refused = *res;
      break;
    }
    ++accepted;
  }
  EXPECT_EQ(accepted, int(kSerialQueueBytes / text.size()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429) << refused->body;
  EXPECT_NE(refused->body.find("serial input is full"), std::string::npos) << refused->body;
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  // Once the board runs, it takes them, and more are accepted.
  ASSERT_EQ(post("/api/speed", {{"viewer", viewer}, {"speed", "max"}})->status, 200);
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    auto res = post("/api/serial", {{"viewer", viewer}, {"text", text}});
    taken = res && res->status == 200;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(taken);
}

// Clients that send their request head a byte now and then neither hold the
// page back nor keep their connections: past 32 of them the rest are told
// 503 at once, and each is cut at the request deadline.
TEST_F(LiveServer, SlowClientsDoNotStarveThePage) {
  auto connect_to_server = [&] {
    int fd = kestrel::test::connect_loopback(static_cast<std::uint16_t>(port_));
    EXPECT_GE(fd, 0);
    return fd;
  };
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(connect_to_server());
    send(slow.back(), "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
  }
  auto start = std::chrono::steady_clock::now();
  auto page = client().Get("/");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(took, std::chrono::seconds(2));
  // Every slow connection ends: 503 at once, or cut at the deadline (5 s)
  // however it trickles on.
  int busy = 0, cut = 0;
  for (int fd : slow) {
    std::string answer;
    char buf[512];
    for (int k = 0; k < 8; ++k) {  // a byte a second: each read timeout is renewed
      send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) break;
    }
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) answer.append(buf, std::size_t(n));
    if (answer.rfind("HTTP/1.1 503", 0) == 0) ++busy;
    else if (answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) ++cut;
    close(fd);
  }
  EXPECT_EQ(busy + cut, 100);
  EXPECT_GE(busy, 100 - 32);
}

}  // namespace
}  // namespace kestrel::sim::live
