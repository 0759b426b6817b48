// The live page's server as a page and a person use it, and as a careless or
// hostile client does: answers, errors, a second page, a closed page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sim/live/live_server.h"
#include "sim/live/live_session.h"
#include "sim/world/scenario.h"
#include "tests/support/board_harness.h"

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

  // Opens the event stream and reads until `enough` says so (or 10 s pass).
  // Returns everything read.
  std::string read_events(const std::function<bool(const std::string&)>& enough) {
    std::string got;
    auto start = std::chrono::steady_clock::now();
    client().Get("/events", [&](const char* data, std::size_t n) {
      got.append(data, n);
      return !enough(got) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
    });
    return got;
  }

  static std::string viewer_of(const std::string& events) {
    auto at = events.find("\"viewer\":");
    return at == std::string::npos ? "" : events.substr(at + 9, events.find('}', at) - at - 9);
  }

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
      {"/api/step", {{"viewer", viewer}, {"ms", "0"}}, 400, "step"},
      {"/api/serial", {{"viewer", viewer}, {"text", "\xF0\x9F\x98\x80"}}, 400, "has no GBK code"},
      {"/api/serial", {{"viewer", viewer}, {"text", "\xC4"}}, 400, "UTF-8"},
      {"/api/fault", {{"viewer", viewer}, {"kind", "meteor"}}, 400, "kind"},
      {"/api/nothing", {{"viewer", viewer}}, 404, "no such page"},
  };
  for (const Case& c : cases) {
    auto res = client().Post(c.path, c.params);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body;
    EXPECT_NE(res->body.find(c.says), std::string::npos) << c.path << ": " << res->body;
  }
  auto none = client().Get("/api/recording.yaml");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  // Not HTTP at all, straight on the socket.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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
    auto res = client().Post("/api/attitude", p);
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
    auto res = client().Post(path, params);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // host time: the board runs on meanwhile
  auto recorded = client().Post("/api/record", httplib::Params{{"viewer", viewer}});
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->status, 200) << recorded->body;
  auto serial = client().Get("/api/recording-serial.bin");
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

}  // namespace
}  // namespace kestrel::sim::live
