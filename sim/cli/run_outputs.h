// The files a kestrel-sim run writes. The streamed logs (serial log, bus
// log, VCD) are written under temporary names while the board runs and put
// in place when the run has ended, however it ended, each ending with how
// the run ended: an existing file is only ever replaced by a complete log.
// The screen and the flash image are written whole at the end.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "sim/base/output_file.h"
#include "sim/board/board.h"
#include "sim/board/vcd_trace.h"
#include "sim/cli/options.h"
#include "sim/cli/run_guard.h"
#include "sim/coverage/coverage_file.h"

namespace kestrel::sim::cli {

class StreamedLogs {
 public:
  // Opens the logs the options ask for. Throws BadInput when one cannot be
  // created.
  explicit StreamedLogs(const Options& opt);
  // Must be destroyed before the board it is attached to (the VCD trace
  // finishes at the board's present time).
  ~StreamedLogs();
  StreamedLogs(const StreamedLogs&) = delete;
  StreamedLogs& operator=(const StreamedLogs&) = delete;

  // Starts logging `board`: serial bytes, bus transactions, pin levels.
  void attach(Board& board);
  // Lets `guard` end the run when a log grows past --max-output.
  void watch_sizes(RunGuard& guard) const;
  // Ends every log with `ended` and puts it in place. Returns false, having
  // said why, when one could not be written in full (the file at its path
  // is then left as it was).
  bool finish(Board& board, const std::string& ended);

 private:
  const Options& opt_;
  Board* board_ = nullptr;
  std::unique_ptr<PendingFile> serial_file_, bus_file_, vcd_pending_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> serial_log_{nullptr, std::fclose};
  std::unique_ptr<BusLogFile> bus_log_;
  std::ofstream vcd_file_;
  std::unique_ptr<BoardTrace> trace_;  // last: goes first
};

// The screenshot and the flash image of the board as the run left it, and
// the coverage tracefile. Returns false, having said why, when one could
// not be written.
bool write_end_files(const Options& opt, Board& board, coverage::CoverageFile* coverage);

}  // namespace kestrel::sim::cli
