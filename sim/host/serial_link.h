// The live serial line: USART1 of the simulated board connected to a host
// program (a terminal, lrzsz's sb, a script) over TCP on 127.0.0.1, a
// pseudo-terminal, or this process's own terminal.
//
// The link stays above the board: the host's bytes enter through
// Board::send_serial, stamped with the board time at which they were read,
// and the firmware's bytes are what the board's serial console received.
//
// Pacing. Board time is virtual; a host program measures its time-outs on
// the wall clock. The run goes in slices of kSlice board time, and after each
// slice it waits, listening to the host, until the wall clock has caught up
// with (board time / pace). So board time never runs ahead of the wall clock
// by more than one slice times the pace: at pace 1 every time-out on either
// side means what it means on a real board. A pace above 1 shortens a run by
// that factor; the host's time-outs then last that many times longer in board
// time (generous), and the firmware's last that many times less in wall time
// (so they must stay long compared with the host's reaction time). The
// host's bytes are stamped with the board time at which they were read, never
// earlier. Pace 0 releases board time as fast as it runs; otherwise the pace
// lies between kMinPace and kMaxPace.
//
// Back-pressure. The host's bytes wait on the board side until USART1's line
// has carried them (11.5 KB per board second at 115200 baud). At most
// kHostQueueBytes wait there: while that many do, the link reads nothing
// more from the host, so a host that sends faster than the line carries is
// held back by TCP's (or the terminal's) own flow control instead of filling
// the simulator's memory.
//
// One host at a time. Over TCP a host that disconnects can connect again (or
// another in its place): the board runs on meanwhile, its output to nobody.
//
// Web pages. A TCP connection whose first bytes are an HTTP request (a web
// page's, sent by the user's browser: sim/host/http_peer.h) is closed before
// any of its bytes reach the board, as a host that went away. Until its
// first bytes decide that, they are held back: a host whose first line is
// shaped like "WORD WORD HTTP/1.1" is taken for a browser, and a first line
// "GET " or "POST " ... is refused. Nothing a serial program sends begins so.
#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"

namespace kestrel::sim::host {

class SerialEndpoint {
 public:
  // "tcp:PORT" (127.0.0.1; port 0 picks a free one), "pty" or "stdio".
  // Throws std::invalid_argument for another target and std::runtime_error
  // when the endpoint cannot be opened. `note` tells the user where to
  // connect (the port, the pseudo-terminal's path).
  static std::unique_ptr<SerialEndpoint> open(const std::string& target, const std::function<void(const std::string&)>& note);

  virtual ~SerialEndpoint();
  // Blocks until a host is connected: a TCP client accepted, the
  // pseudo-terminal opened by a program. Immediate for stdio.
  virtual void wait_for_host() {}
  // Whether the firmware's bytes go to the host (stdio leaves them to the
  // console echo, which shows them as UTF-8).
  virtual bool carries_output() const { return true; }
  // Descriptor to poll for the host's bytes; -1 once the host has gone for good.
  int input_fd() const { return host_gone_ ? -1 : in_fd_; }
  // Writes the bytes; what a host does not take (none there, its buffer
  // full) is lost, as on a real line. False when the host has gone.
  bool write(const std::string& bytes);
  // A pseudo-terminal can be opened again after its program closed it, and
  // a TCP port takes a new connection after the host disconnected.
  virtual bool host_may_return() const { return false; }
  // After the host went away (read_available said so): looks, without
  // waiting, whether one is there again.
  virtual bool host_returned() { return false; }

  // Reads at most `max` bytes of what the host has sent, without blocking.
  // Returns false when no host is there (end of file, hang-up, or a TCP
  // peer turned away).
  virtual bool read_available(std::vector<std::uint8_t>& out, std::size_t max);

 protected:
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool socket_ = false;     // out_fd_ is a socket (writes must not raise SIGPIPE)
  bool host_gone_ = false;  // for good
};

class LiveSerial {
 public:
  // One slice of board time between two looks at the host.
  static constexpr Cycles kSlice = cycles_from_us(500);
  // The host's bytes that may wait for the board's serial line (see above).
  static constexpr std::size_t kHostQueueBytes = 4096;
  // Pace bounds: below kMinPace a second of board time takes over 15
  // minutes; above kMaxPace it is no limit in practice (0 says that).
  static constexpr double kMinPace = 0.001, kMaxPace = 1000;
  // Throws std::invalid_argument, naming the option, unless `pace` is 0 or
  // lies from kMinPace to kMaxPace (NaN and infinities are refused).
  static void check_pace(double pace);

  // `pace`: board seconds per wall-clock second at most; 0 for no limit.
  LiveSerial(Board& board, SerialEndpoint& endpoint, double pace,
             std::function<void(const std::string&)> note = nullptr);
  // Runs the board to `until` as Board::run_until does, exchanging bytes
  // with the host after every slice.
  RunEnd run_until(Cycles until);
  // Bytes passed each way so far.
  std::uint64_t bytes_to_host() const { return sent_; }
  std::uint64_t bytes_from_host() const { return received_; }

 private:
  void to_host();
  // Takes what the host sent, waiting up to `wait_s` seconds for it.
  void from_host(double wait_s);

  Board& board_;
  SerialEndpoint& endpoint_;
  double pace_;
  std::function<void(const std::string&)> note_;
  std::size_t console_seen_ = 0;
  std::uint64_t sent_ = 0, received_ = 0;
  bool started_ = false;
  double wall_start_ = 0;   // seconds, steady clock
  Cycles board_start_ = 0;
  bool host_away_ = false;  // the host hung up (it may come back)
};

}  // namespace kestrel::sim::host
