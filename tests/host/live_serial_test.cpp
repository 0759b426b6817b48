// kestrel-sim with a live serial line: a real host program on the other end.
// The glyph image goes from lrzsz's sb over a pseudo-terminal into
// kestrel-loader on the simulated board; the flash written out then equals
// the build's glyph image, and kestrel draws the same screen from it. Every
// wait here is bounded; the processes are killed when a bound runs out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/devices/ili9341/png.h"
#include "tests/support/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kLoader = std::string(KESTREL_FIRMWARE_DIR) + "/kestrel-loader.elf";
const std::string kKestrel = std::string(KESTREL_FIRMWARE_DIR) + "/kestrel.elf";
constexpr std::uint32_t kStore = 0x183000;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process; its stderr (and its stdout, unless `out_fd` takes that)
// comes back through a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& argv, int in_fd = -1, int out_fd = -1) {
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (in_fd >= 0) ::dup2(in_fd, 0);
      ::dup2(out_fd >= 0 ? out_fd : pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Output so far; waits up to `ms` for more.
  const std::string& read_output(int ms) {
    if (out_ < 0) return output_;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
      if (n == 0) {
        ::close(out_);
        out_ = -1;
      }
    }
    return output_;
  }
  // Waits until `re` matches the output, up to `seconds`.
  std::optional<std::smatch> wait_for(const std::regex& re, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      read_output(50);
      std::smatch m;
      if (std::regex_search(output_, m, re)) return m;
      if (out_ < 0) break;
    }
    return std::nullopt;
  }
  // Exit status, or nullopt when it did not end within `seconds` (then killed).
  std::optional<int> wait(double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      read_output(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        while (out_ >= 0) read_output(100);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    return std::nullopt;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

class LiveSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("live_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::path dir;
};

TEST_F(LiveSerial, SbSendsTheGlyphStoreToTheLoaderAndKestrelDrawsFromIt) {
  if (!fs::exists("/usr/bin/sb")) GTEST_SKIP() << "lrzsz's sb is not installed (scripts/install-deps.sh installs it)";
  const std::string image = slurp(KESTREL_GLYPH_IMAGE);
  const std::string store = std::string(KESTREL_GLYPH_STORE);
  ASSERT_EQ(image.substr(kStore), slurp(store)) << "the store file is the image from 0x183000";

  // The flash starts with other contents where the store goes: the loader
  // must erase before it programs.
  std::string old(image.size(), '\xFF');
  for (std::size_t i = kStore; i < old.size(); ++i) old[i] = static_cast<char>(i * 13 + 5);
  const fs::path old_flash = dir / "old-flash.bin", written = dir / "written.bin";
  std::ofstream(old_flash, std::ios::binary) << old;

  // Pace 10: the run takes a tenth of its board time at least, and the
  // loader's shortest wait (1 s inside a block) leaves sb 100 ms to answer.
  // Under the cycle model (the default): the loader takes every byte at
  // 115200 baud while it polls RXNE between the host's bursts.
  Child sim({KESTREL_SIM, "--quiet", "--time", "120s", "--glyph-image", old_flash.string(),
             "--serial", "pty", "--pace", "10", "--flash-image-out", written.string(), "--expect", "kestrel-loader: done", kLoader});
  auto pty = sim.wait_for(std::regex("serial line: (/dev/pts/[0-9]+) \\(waiting"), 20);
  ASSERT_TRUE(pty) << sim.output();
  const std::string path = (*pty)[1];
  int in = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int out = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const auto start = Clock::now();
  std::optional<int> sb_status;
  {
    Child sb({"/usr/bin/sb", "-k", "-q", store}, in, out);
    ::close(in);
    ::close(out);
    sb_status = sb.wait(100);
    if (sb_status != 0) ADD_FAILURE() << "sb: " << sb.output();
  }
  const double sb_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::optional<int> sim_status = sim.wait(60);
  ASSERT_EQ(sb_status, 0) << "sb failed or hung\n" << sim.output();
  ASSERT_EQ(sim_status, 0) << sim.output();
  std::smatch ended;
  ASSERT_TRUE(std::regex_search(sim.output(), ended, std::regex("main returned 0 at ([0-9.]+) s"))) << sim.output();
  std::printf("sb sent %zu bytes in %.1f s of host time; the loader was done at %s s of board time\n",
              slurp(store).size(), sb_seconds, ended[1].str().c_str());

  const std::string flash = slurp(written);
  ASSERT_EQ(flash.size(), image.size()) << "the written flash ends where the glyph store ends";
  EXPECT_TRUE(flash == image) << "the flash differs from the build's glyph image";

  // kestrel on that flash draws what it draws on the build's own image.
  const fs::path from_loaded = dir / "loaded.png", from_build = dir / "build.png";
  for (const auto& [glyphs, shot] : {std::pair{written.string(), from_loaded}, std::pair{std::string(KESTREL_GLYPH_IMAGE), from_build}}) {
    Child k({KESTREL_SIM, "--quiet", "--time", "2s", "--glyph-image", glyphs, "--screenshot", shot.string(), kKestrel});
    ASSERT_EQ(k.wait(60), 0) << k.output();
    EXPECT_EQ(k.output().find("erased"), std::string::npos) << k.output();
  }
  auto a = kestrel::sim::read_png_rgb565(from_loaded.string());
  auto b = kestrel::sim::read_png_rgb565(from_build.string());
  EXPECT_EQ(kestrel::sim::count_differing_pixels(a, b), 0u);
}

// Over TCP: the loader's greeting reaches the client, and the client's
// cancel reaches the loader.
TEST_F(LiveSerial, TcpClientSeesTheLoaderAndCanCancelIt) {
  Child sim({KESTREL_SIM, "--quiet", "--time", "30s", "--serial", "tcp:0", "--pace", "10", "--expect",
             "transfer failed: the sender cancelled", kLoader});
  auto port = sim.wait_for(std::regex("connection on 127\\.0\\.0\\.1:([0-9]+)"), 20);
  ASSERT_TRUE(port) << sim.output();
  int fd = kestrel::test::connect_loopback(static_cast<std::uint16_t>(std::stoi((*port)[1])));
  ASSERT_GE(fd, 0);
  std::string got;
  auto end = Clock::now() + std::chrono::seconds(20);
  while (got.find('C') == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_NE(got.find("kestrel-loader: spi flash jedec id ef 40 17"), std::string::npos) << got;
  ASSERT_NE(got.find('C'), std::string::npos) << got;
  const char cancel[] = {0x18, 0x18};
  ASSERT_EQ(::write(fd, cancel, 2), 2);
  EXPECT_EQ(sim.wait(30), 0) << sim.output();
  ::close(fd);
  EXPECT_NE(sim.output().find("2 bytes from the host"), std::string::npos) << sim.output();
}

// A host that floods the line is held back at the board's queue (4096
// bytes waiting), however much it sends; one that disconnects can connect
// again, and its bytes arrive.
TEST_F(LiveSerial, TcpFloodIsHeldBackAndAHostCanReconnect) {
  Child sim({KESTREL_SIM, "--quiet", "--time", "2s", "--serial", "tcp:0", "--pace", "1", kKestrel});
  auto port = sim.wait_for(std::regex("connection on 127\\.0\\.0\\.1:([0-9]+)"), 20);
  ASSERT_TRUE(port) << sim.output();
  // Taken now: the match points into output that later reads reallocate.
  const auto port_number = static_cast<std::uint16_t>(std::stoi((*port)[1]));
  auto connect_host = [&] {
    int fd = kestrel::test::connect_loopback(port_number);
    EXPECT_GE(fd, 0);
    return fd;
  };
  // The first host says a little and goes; a second connects.
  int first = connect_host();
  ASSERT_EQ(::send(first, "abc", 3, MSG_NOSIGNAL), 3);
  ::close(first);
  ASSERT_TRUE(sim.wait_for(std::regex("the host has gone"), 20)) << sim.output();
  int fd = connect_host();
  ASSERT_TRUE(sim.wait_for(std::regex("the host is back"), 20)) << sim.output();
  // 1 s of board time carries 11520 bytes at 115200 baud; offer megabytes.
  const std::string flood(1 << 20, 'U');
  std::uint64_t offered = 0;
  auto end = Clock::now() + std::chrono::milliseconds(700);
  while (Clock::now() < end) {
    ssize_t n = ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) offered += std::uint64_t(n);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sim.wait(30), 0) << sim.output();
  ::close(fd);
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(sim.output(), summary, std::regex("serial line: ([0-9]+) bytes from the host")))
      << sim.output();
  std::uint64_t taken = std::stoull(summary[1]);
  // What the board took is what its line carried in the run, plus the
  // queue: never the flood.
  EXPECT_GE(taken, 3u + 4096u);
  EXPECT_LE(taken, 2 * 11520u + 4096u) << "offered " << offered;
  EXPECT_GT(offered, 20 * taken) << "the test did not flood";
}

// A web page can make the browser POST to the serial port: the connection
// is closed and none of its bytes reach the board; a serial host that
// connects next is served.
TEST_F(LiveSerial, TcpConnectionThatOpensWithAnHttpRequestIsRefused) {
  Child sim({KESTREL_SIM, "--quiet", "--time", "1s", "--serial", "tcp:0", "--pace", "1", kKestrel});
  auto port = sim.wait_for(std::regex("connection on 127\\.0\\.0\\.1:([0-9]+)"), 20);
  ASSERT_TRUE(port) << sim.output();
  // Taken now: the match points into output that later reads reallocate.
  const auto port_number = static_cast<std::uint16_t>(std::stoi((*port)[1]));
  auto connect_host = [&] {
    int fd = kestrel::test::connect_loopback(port_number);
    EXPECT_GE(fd, 0);
    return fd;
  };
  int page = connect_host();
  const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nevil";
  ASSERT_EQ(::send(page, post.data(), post.size(), MSG_NOSIGNAL), ssize_t(post.size()));
  ASSERT_TRUE(sim.wait_for(std::regex("refused a connection"), 20)) << sim.output();
  // The page sees its connection end (after whatever output reached it).
  timeval limit{20, 0};
  ::setsockopt(page, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[256];
  ssize_t n;
  while ((n = ::recv(page, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the page's connection was not closed";
  ::close(page);
  int host = connect_host();
  ASSERT_TRUE(sim.wait_for(std::regex("the host is back"), 20)) << sim.output();
  ASSERT_EQ(::send(host, "abc\r", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(sim.wait(30), 0) << sim.output();
  ::close(host);
  EXPECT_NE(sim.output().find("serial line: 4 bytes from the host"), std::string::npos) << sim.output();
}

// A person at the terminal: keys typed go to the board, the console shows
// what it sends.
TEST_F(LiveSerial, StdioTakesKeysFromStandardInput) {
  int keys[2];
  ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
  Child sim({KESTREL_SIM, "--time", "30s", "--serial", "stdio", "--expect", "transfer failed: the sender cancelled",
             kLoader},
            keys[0]);
  ::close(keys[0]);
  // Once the loader asks for the file ('C'), it listens.
  ASSERT_TRUE(sim.wait_for(std::regex("\\(sb -k file\\)\\s*C"), 20)) << sim.output();
  const char cancel[] = {0x18, 0x18};
  ASSERT_EQ(::write(keys[1], cancel, 2), 2);
  EXPECT_EQ(sim.wait(30), 0) << sim.output();
  ::close(keys[1]);
}

TEST_F(LiveSerial, BadSerialOptionsAndUnwritableFlashImageExitWithThree) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--serial", "tcp:99999"}, "'tcp:99999' is not tcp:PORT"},
      {{"--serial", "udp:5"}, "is not tcp:PORT (0 .. 65535), pty or stdio"},
      {{"--serial", "pty", "--gdb", "3333"}, "--serial and --gdb cannot be used together"},
      {{"--serial", "pty", "--pace", "-1"}, "--pace"},
      {{"--serial", "pty", "--pace", "nan"}, "--pace: nan is out of range: 0 (no limit) or a factor of real time from 0.001 to 1000"},
      {{"--serial", "pty", "--pace", "inf"}, "--pace: inf is out of range"},
      {{"--serial", "pty", "--pace", "1e-300"}, "--pace: 1e-300 is out of range"},
      {{"--serial", "pty", "--pace", "1e6"}, "--pace: 1e+06 is out of range"},
      {{"--gdb", ""}, "--gdb: '' is not a port"},
      {{"--time", "10ms", "--flash-image-out", (dir / "no" / "flash.bin").string()}, "no/flash.bin: the folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{KESTREL_SIM, "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(kLoader);
    Child sim(argv);
    EXPECT_EQ(sim.wait(20), 3) << sim.output();
    EXPECT_NE(sim.output().find(c.message), std::string::npos) << sim.output();
  }
}

}  // namespace
