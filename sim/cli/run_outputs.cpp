#include "sim/cli/run_outputs.h"

#include <cerrno>
#include <cstring>

#include "sim/cli/run_plan.h"
#include "sim/devices/ili9341/png.h"

namespace kestrel::sim::cli {

StreamedLogs::StreamedLogs(const Options& opt) : opt_(opt) {
  if (!opt.serial_log.empty()) serial_file_ = std::make_unique<PendingFile>(opt.serial_log);
  if (!opt.bus_log.empty()) bus_file_ = std::make_unique<PendingFile>(opt.bus_log);
  if (!opt.vcd.empty()) vcd_pending_ = std::make_unique<PendingFile>(opt.vcd);
  if (serial_file_) {
    serial_log_.reset(std::fopen(serial_file_->temp_path().c_str(), "wb"));
    if (!serial_log_) throw BadInput("--serial-log: cannot write " + opt.serial_log + ": " + std::strerror(errno));
  }
  if (bus_file_) {
    try {
      bus_log_ = std::make_unique<BusLogFile>(bus_file_->temp_path());
    } catch (const std::exception& e) {
      throw BadInput(std::string("--bus-log: ") + e.what());
    }
  }
  if (vcd_pending_) {
    vcd_file_.open(vcd_pending_->temp_path(), std::ios::binary);
    if (!vcd_file_) throw BadInput("--vcd: cannot write " + opt.vcd);
  }
}

StreamedLogs::~StreamedLogs() {
  if (board_ && serial_log_) board_->console().set_log_file(nullptr);
}

void StreamedLogs::attach(Board& board) {
  board_ = &board;
  if (serial_log_) board.console().set_log_file(serial_log_.get());
  // The bus log goes straight to its file; nothing here reads the in-memory copy.
  board.sensor_bus().set_log_enabled(false);
  if (bus_log_) board.sensor_bus().set_log_sink([log = bus_log_.get()](const BusRecord& r) { log->add(r); });
  if (vcd_file_.is_open()) trace_ = std::make_unique<BoardTrace>(vcd_file_, board);
}

void StreamedLogs::watch_sizes(RunGuard& guard) const {
  if (serial_file_) guard.watch("--serial-log", serial_file_->temp_path());
  if (bus_file_) guard.watch("--bus-log", bus_file_->temp_path());
  if (vcd_pending_) guard.watch("--vcd", vcd_pending_->temp_path());
}

bool StreamedLogs::finish(Board& board, const std::string& ended) {
  bool ok = true;
  auto put_in_place = [&](const std::string& option, PendingFile& file) {
    try {
      file.commit();
    } catch (const std::exception& e) {
      note(option + ": " + e.what());
      ok = false;
    }
  };
  if (bus_log_) {
    std::string why = bus_log_->close();
    if (why.empty()) {
      // The last line says how the run ended (a log that stops without it
      // was cut short).
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(bus_file_->temp_path().c_str(), "ab"), std::fclose);
      if (!f || std::fprintf(f.get(), "# end of the run: %s\n", ended.c_str()) < 0 || std::fclose(f.release()) != 0)
        why = std::strerror(errno);
    }
    if (!why.empty()) {
      note("--bus-log: writing " + opt_.bus_log + " failed: " + why);
      ok = false;
    } else {
      put_in_place("--bus-log", *bus_file_);
    }
  }
  if (serial_log_) {
    board.console().set_log_file(nullptr);
    bool written = !std::ferror(serial_log_.get());
    if (std::fclose(serial_log_.release()) != 0) written = false;
    if (!written) {
      note("--serial-log: writing " + opt_.serial_log + " failed: " + std::strerror(errno));
      ok = false;
    } else {
      put_in_place("--serial-log", *serial_file_);
    }
  }
  if (trace_) {
    trace_->finish();
    vcd_file_ << "$comment end of the run: " << ended << " $end\n";
    // A stream keeps no reason; a failed write leaves it in errno, and the
    // close flushes whatever could not be written before, failing again.
    errno = 0;
    vcd_file_.close();
    if (!vcd_file_) {
      note("--vcd: writing " + opt_.vcd + " failed: " + (errno ? std::strerror(errno) : "output error"));
      ok = false;
    } else {
      put_in_place("--vcd", *vcd_pending_);
    }
  }
  return ok;
}

bool write_end_files(const Options& opt, Board& board, coverage::CoverageFile* coverage) {
  bool ok = true;
  if (!opt.screenshot.empty()) {
    // The PNG writer puts its file in place whole by itself.
    try {
      board.lcd().save_png(opt.screenshot);
      note("screen saved to " + opt.screenshot);
    } catch (const std::exception& e) {
      note(std::string("--screenshot: ") + e.what());
      ok = false;
    }
  }
  if (!opt.flash_image_out.empty()) {
    // Appears complete or not at all.
    try {
      write_file_whole(opt.flash_image_out, [&](const std::string& temp) { board.glyph_flash().save_image(temp); });
      note("flash contents saved to " + opt.flash_image_out);
    } catch (const std::exception& e) {
      note("--flash-image-out: " + std::string(e.what()));
      ok = false;
    }
  }
  if (coverage) {
    try {
      coverage->write();
      note("coverage written to " + opt.coverage);
    } catch (const std::exception& e) {
      note(e.what());
      ok = false;
    }
  }
  return ok;
}

}  // namespace kestrel::sim::cli
