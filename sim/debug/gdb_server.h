// A GDB remote stub for the simulated board: `kestrel-sim --gdb PORT`.
//
// gdb talks the Remote Serial Protocol: packets "$payload#xx" with a two-digit
// checksum, acknowledged with '+' (or '-' to ask for a resend) until both
// sides agree on no-ack mode, and a bare 0x03 byte to interrupt a running
// target. The session below is the protocol engine; it sees only bytes, so
// tests drive it without sockets. The board has one thread: the core.
//
// Board time still advances only with executed instructions: while gdb holds
// the target stopped, nothing on the board moves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "sim/base/clock.h"
#include "sim/board/board.h"

namespace kestrel::sim::gdb {

// The byte stream to and from gdb.
class Connection {
 public:
  virtual ~Connection() = default;
  // Waits for bytes from gdb; empty when gdb has closed the connection.
  virtual std::string receive() = 0;
  // Bytes that have already arrived, without waiting (an interrupt while the
  // board runs).
  virtual std::string poll() = 0;
  virtual void send(const std::string& bytes) = 0;
};

// Listens on 127.0.0.1 only: the stub gives whoever connects the whole
// board, so it is never offered to other hosts. A connection that opens with
// an HTTP request (a web page's, through the user's browser: see
// sim/host/http_peer.h) is closed unheard, `note` says so, and the listener
// waits for gdb again.
class TcpListener {
 public:
  // Port 0 picks a free port. Throws std::runtime_error when the port cannot
  // be bound (in use, privileged).
  explicit TcpListener(std::uint16_t port, std::function<void(const std::string&)> note = {});
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for gdb to connect.
  std::unique_ptr<Connection> accept();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::function<void(const std::string&)> note_;
};

enum class SessionEnd {
  Running,       // the session goes on
  Killed,        // gdb killed the target: the run ends where it stands
  Detached,      // gdb detached: the run goes on to its end without it
  Disconnected,  // the connection closed without a word: treated as a detach
  Dropped,       // gdb broke the protocol (a packet past PacketSize): dropped, treated as a detach
  RunEnded,      // main returned, the time limit was reached or the board idles for ever
};

// Frames, checksums and acknowledgements, and the packets themselves.
class Session {
 public:
  // `time_limit` is the board time at which the run ends. `note` receives
  // messages for the user (a fault report when the firmware faults).
  Session(Board& board, Cycles time_limit, std::function<void(const std::string&)> note = {});

  // Bytes from gdb in, bytes for gdb out. A continue runs the board inside
  // this call, asking `interrupted` between slices of board time whether gdb
  // sent its interrupt byte.
  std::string feed(std::string_view bytes);
  void set_interrupt_check(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }

  SessionEnd end() const { return end_; }
  // How the board's run stands: the reason of the last stop.
  RunEnd run_end() const { return run_end_; }
  // When gdb is gone: removes its breakpoints, and a stop at one of them no
  // longer counts as the run's end (the run may go on without gdb).
  void release();

  // One packet's payload in, the reply's payload out (no framing, no acks).
  // Empty replies mean "not supported", as the protocol has it; `k` has none.
  std::string handle(const std::string& packet);

  // Board time between two looks for gdb's interrupt during a continue.
  static constexpr Cycles kSlice = cycles_from_ms(2);

 private:
  std::string frame(const std::string& payload) const;
  std::string read_registers() const;
  std::string read_register(unsigned n) const;
  bool write_register(unsigned n, std::uint32_t value);
  std::string read_memory(const std::string& args);
  std::string write_memory(const std::string& args);
  std::string breakpoint(const std::string& packet);
  std::string features(const std::string& args) const;
  std::string resume(char action, const std::string& address);
  std::string run_on();
  std::string step();
  std::string stop_reply(RunEnd why);
  std::string watch_stop() const;
  std::string monitor(const std::string& hex_command);
  std::string exited();

  Board& board_;
  Cycles time_limit_;
  std::function<void(const std::string&)> note_;
  std::function<bool()> interrupted_;
  std::string input_;
  std::string last_sent_;
  bool ack_mode_ = true;
  SessionEnd end_ = SessionEnd::Running;
  RunEnd run_end_ = RunEnd::TimeLimit;
  std::string last_stop_ = "S05";
  std::set<std::uint32_t> breakpoints_;  // set by gdb; the board's own watches are not among them
  struct DataWatch {
    std::uint32_t address, size;
    WatchAccess access;
    bool operator<(const DataWatch& o) const {
      return std::tie(address, size, access) < std::tie(o.address, o.size, o.access);
    }
  };
  std::set<DataWatch> data_watches_;
  std::uint32_t main_exit_ = 0;
};

// Serves one gdb connection until gdb kills or detaches, the connection
// closes or the run ends. Returns how the session ended.
SessionEnd serve(Session& session, Connection& connection);

}  // namespace kestrel::sim::gdb
