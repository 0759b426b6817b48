// _kestrel: the compiled half of the `kestrel` Python package. A front end
// above the board like the live page: it builds a sim::Board, releases board
// time and passes inputs through the board's public operations, so a script
// never changes what a run computes. The friendlier surface (durations in
// either form, keyword fields, arrays) is kestrel/__init__.py.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/base/duration.h"
#include "sim/base/input_file.h"
#include "sim/board/board.h"
#include "sim/board/pin_level.h"
#include "sim/base/output_file.h"
#include "sim/coverage/coverage.h"
#include "sim/coverage/lcov.h"
#include "sim/run/board_inputs.h"
#include "sim/run/input_checks.h"
#include "sim/run/serial_watch.h"
#include "sim/devices/ili9341/png.h"
#include "sim/plot/figure.h"
#include "sim/plot/series.h"

namespace py = pybind11;
using namespace kestrel::sim;

namespace {

// The firmware stopped on a fault, a lockup or a breakpoint (kestrel-sim's
// exit status 2); the message is its fault report.
struct FirmwareFaultError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// What was waited for did not happen (kestrel-sim's exit status 1).
struct ExpectationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

PyObject* g_error = nullptr;
PyObject* g_fault = nullptr;
PyObject* g_expectation = nullptr;

const char* end_name(RunEnd end) {
  switch (end) {
    case RunEnd::TimeLimit: return "time_limit";
    case RunEnd::MainReturned: return "main_returned";
    case RunEnd::Fault: return "fault";
    case RunEnd::Idle: return "idle";
    case RunEnd::Breakpoint: return "breakpoint";
    case RunEnd::Watchpoint: return "watchpoint";
    case RunEnd::DataWatch: return "data_watch";
  }
  return "unknown";
}

Cycles duration_from_text(const std::string& text) {
  std::string why;
  auto d = parse_duration(text, &why);
  if (!d)
    throw std::invalid_argument("'" + text + "' is not a duration: " + why +
                                " (digits, an optional fraction and s, ms, us or ns, up to 24 hours: 500ms, 10s, 2.5s)");
  return *d;
}

class PyBoard {
 public:
  PyBoard(const std::string& elf, std::optional<std::string> scenario, std::optional<std::string> glyph_image,
          const std::string& engine, bool coverage) {
    if (engine != "own" && engine != "unicorn")
      throw std::invalid_argument("engine: '" + engine + "' is not an engine (own or unicorn)");
    check_input_file(elf, "firmware file", kMaxElfBytes);
    image_ = ElfImage::load(elf);
    options_.scenario = scenario ? load_scenario(*scenario) : resting_board_scenario();
    options_.engine = engine == "unicorn" ? EngineKind::Unicorn : EngineKind::Own;
    if (coverage && options_.engine == EngineKind::Unicorn)
      throw std::invalid_argument("coverage: only our own engine counts instructions (not engine='unicorn')");
    if (coverage) coverage_map_ = coverage::CodeMap::of(elf);
    if (glyph_image) {
      check_input_file(*glyph_image, "glyph image", kMaxGlyphImageBytes);
      options_.glyph_image = *glyph_image;
    } else if (std::filesystem::is_regular_file(KESTREL_DEFAULT_GLYPH_IMAGE)) {
      options_.glyph_image = KESTREL_DEFAULT_GLYPH_IMAGE;
    }
    build();
  }

  Cycles now() { return board_->clock().now(); }

  // Runs until board time `until`; a fault raises FirmwareFault.
  std::string run_until(Cycles until) {
    RunEnd end;
    {
      py::gil_scoped_release unlocked;
      end = board_->run_until(until);
    }
    return finish(end);
  }

  // Runs until `text` appears in the console's output after the present
  // point, or a completed line (UTF-8, without its line end) satisfies
  // `line_matches`, or board time `deadline`. Returns the board time of the
  // match, or nothing when the deadline came first.
  std::optional<Cycles> run_until_output(Cycles deadline, std::optional<std::string> text,
                                         std::optional<std::function<bool(const std::string&)>> line_matches) {
    std::string seen;  // output since the start of this wait
    std::size_t line_start = 0;
    std::optional<Cycles> match;
    // A Python error in the predicate stops the run and is raised afterwards.
    std::optional<py::error_already_set> failed;
    board_->console().set_echo([&](const std::string& utf8) {
      if (match || failed) return;
      std::size_t scanned = seen.size();
      seen += utf8;
      Cycles at = board_->console().last_byte_at();
      if (text && find_new(seen, *text, 0, scanned) != std::string::npos) match = at;
      for (std::size_t nl = seen.find('\n', scanned); !match && nl != std::string::npos; nl = seen.find('\n', line_start)) {
        std::size_t end = nl > line_start && seen[nl - 1] == '\r' ? nl - 1 : nl;
        if (line_matches) {
          try {
            if ((*line_matches)(seen.substr(line_start, end - line_start))) match = at;
          } catch (py::error_already_set& e) {
            failed = std::move(e);
          }
        }
        line_start = nl + 1;
      }
      if (match || failed) board_->cpu().request_stop();
    });
    struct Unhook {
      Board& board;
      ~Unhook() { board.console().set_echo({}); }
    };
    RunEnd end = RunEnd::TimeLimit;
    {
      Unhook unhook{*board_};
      while (!match && !failed && end == RunEnd::TimeLimit && now() < deadline) end = board_->run_until(deadline);
    }
    if (failed) throw std::move(*failed);
    finish(end);
    if (!match && end == RunEnd::MainReturned)
      throw ExpectationError("main returned " + std::to_string(*board_->main_result()) + " at " +
                             format_time(*board_->main_returned_at()) + " before it appeared");
    return match;
  }

  py::bytes serial() { return py::bytes(board_->console().transcript()); }
  std::string serial_text() { return board_->console().transcript_utf8(); }

  // The glass as the screenshots show it: rows of 8-bit RGB, top to bottom.
  py::bytes screen_rgb() {
    const auto& glass = board_->lcd().glass();
    std::string out(glass.size() * 3, '\0');
    for (std::size_t i = 0; i < glass.size(); ++i) {
      std::uint8_t r, g, b;
      rgb565_to_rgb888(glass[i], r, g, b);
      out[3 * i] = static_cast<char>(r);
      out[3 * i + 1] = static_cast<char>(g);
      out[3 * i + 2] = static_cast<char>(b);
    }
    return py::bytes(out);
  }
  void screenshot(const std::string& path) { board_->lcd().save_png(path); }

  bool led(const std::string& colour) {
    for (unsigned i = 0; i < 3; ++i)
      if (board_->led(i).colour() == colour) return board_->led(i).lit();
    throw std::invalid_argument("led: '" + colour + "' is not an LED (red, green or blue)");
  }

  std::string pin(const std::string& name) {
    auto id = parse_pin_name(name);
    if (!id) throw std::invalid_argument("pin: '" + name + "' is not a pin name (PA0 .. PG15)");
    switch (read_pin(*board_, *id).state) {
      case PinReading::State::High: return "high";
      case PinReading::State::Low: return "low";
      case PinReading::State::Floating: return "floating";
      case PinReading::State::Unknown: break;
    }
    return "unknown";
  }

  Cycles hand_turn(double roll, double pitch, double yaw, std::optional<Cycles> over, double rate_dps) {
    return turn_board(*board_, roll, pitch, yaw, over, rate_dps);
  }

  void tap(const std::string& axis, const std::string& direction, double strength_g, Cycles duration) {
    tap_board(*board_, axis, direction, strength_g, duration);
  }

  // Faults that shape the board from power-on are taken while the board has
  // not run yet: the board is built again with them.
  void add_fault(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& fields) {
    if (std::optional<Fault> power_on = add_board_fault(*board_, kind, fields, true)) {
      options_.scenario = board_->scenario();
      options_.scenario.faults.push_back(*power_on);
      build();
    } else {
      plot_->add_faults({board_->scenario().faults.back()});
      plot_->watch_bus(*board_);
    }
  }

  void send_serial(const std::string& bytes) {
    send_to_board(*board_, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  // The run so far as a plot's series: per angle line its board time and the
  // printed, true and error angles (pitch, roll, yaw, flat), and the marks.
  py::dict series() {
    plot::Series s = current_series();
    std::vector<Cycles> at;
    std::vector<double> printed, truth, error;
    auto put = [](std::vector<double>& v, const plot::Angles& a) { v.insert(v.end(), {a.pitch, a.roll, a.yaw}); };
    for (const plot::PrintedPoint& p : s.printed) {
      at.push_back(p.at);
      put(printed, p.printed);
      put(truth, p.truth);
      put(error, p.error);
    }
    py::list marks;
    for (const plot::Mark& m : s.marks) marks.append(py::make_tuple(m.at, plot::mark_kind_name(m.kind), m.text));
    py::dict d;
    d["cycles"] = at;
    d["printed"] = printed;
    d["truth"] = truth;
    d["error"] = error;
    d["marks"] = marks;
    return d;
  }
  void plot(const std::string& path) {
    plot::check_plot_path("plot", path);
    plot::write_plot("plot", path, current_series());
  }

  std::string fault_report() { return board_->fault_report(); }
  std::uint32_t stack_high_water() { return board_->stack_high_water(); }
  std::size_t fifo_overflows() { return board_->sensor().fifo_overflows(); }

  // What the board has executed so far, as an lcov tracefile.
  void write_coverage(const std::string& path, bool all_sources) {
    if (!recorder_) throw std::invalid_argument("write_coverage: the board was made without coverage=True");
    write_file_whole(path, coverage::lcov_tracefile(*coverage_map_, recorder_->counts(),
                                                    {options_.scenario.name, all_sources}));
  }

 private:
  void build() {
    recorder_.reset();
    board_.reset();
    board_ = std::make_unique<Board>(image_, options_);
    // Every run is plotted as it goes (a few bytes per angle line).
    plot_ = std::make_unique<plot::Recorder>();
    plot_->add_faults(board_->scenario().faults);
    plot_->watch_bus(*board_);
    board_->observe_serial([this](std::uint8_t byte, std::uint32_t, Cycles end) { plot_->feed_byte(byte, end); });
    if (coverage_map_) recorder_ = std::make_unique<coverage::Recorder>(board_->cpu(), *coverage_map_);
    // Reports go where kestrel-sim shows them: standard error.
    board_->reporter().set_sink([](const Report& r) {
      std::fprintf(stderr, "kestrel: [%s] %s: %s\n", format_time(r.when).c_str(), r.source.c_str(), r.message.c_str());
    });
  }

  std::string finish(RunEnd end) {
    switch (end) {
      case RunEnd::Fault:
      case RunEnd::Breakpoint:
      case RunEnd::Watchpoint:
      case RunEnd::DataWatch:
        throw FirmwareFaultError(board_->fault_report());
      default:
        return end_name(end);
    }
  }

  plot::Series current_series() const {
    return plot_->finish(board_->world(), board_->clock().now(), options_.scenario.name);
  }

  ElfImage image_;
  BoardOptions options_;
  std::unique_ptr<plot::Recorder> plot_;  // declared before the board, which holds a callback into it
  std::unique_ptr<Board> board_;
  std::optional<coverage::CodeMap> coverage_map_;
  std::unique_ptr<coverage::Recorder> recorder_;  // counts board_'s run; goes before it
};

}  // namespace

PYBIND11_MODULE(_kestrel, m) {
  m.doc() = "The Kestrel board simulator (compiled part of the kestrel package)";

  g_error = PyErr_NewExceptionWithDoc("kestrel.Error", "Bad input: the message is kestrel-sim's.", PyExc_Exception,
                                      nullptr);
  g_fault = PyErr_NewExceptionWithDoc("kestrel.FirmwareFault",
                                      "The firmware faulted, locked up or hit a breakpoint; the message is the fault "
                                      "report.",
                                      g_error, nullptr);
  // An AssertionError too, so that a test framework counts it as a failed check.
  PyObject* bases = PyTuple_Pack(2, g_error, PyExc_AssertionError);
  g_expectation = PyErr_NewExceptionWithDoc("kestrel.ExpectationFailed",
                                            "What a run was to show did not happen.", bases, nullptr);
  Py_DECREF(bases);
  m.add_object("Error", py::handle(g_error));
  m.add_object("FirmwareFault", py::handle(g_fault));
  m.add_object("ExpectationFailed", py::handle(g_expectation));
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const FirmwareFaultError& e) {
      PyErr_SetString(g_fault, e.what());
    } catch (const ExpectationError& e) {
      PyErr_SetString(g_expectation, e.what());
    } catch (const std::exception& e) {
      PyErr_SetString(g_error, e.what());
    }
  });

  m.attr("CORE_HZ") = kCoreHz;
  m.def("parse_duration", &duration_from_text, "Board time in core cycles for a duration such as '500ms' or '2.5s'");
  m.def("format_time", &format_time, "A board time in core cycles as kestrel-sim's messages write it");

  py::class_<PyBoard>(m, "Board")
      .def(py::init<const std::string&, std::optional<std::string>, std::optional<std::string>, const std::string&,
                    bool>(),
           py::arg("elf"), py::arg("scenario") = py::none(), py::arg("glyph_image") = py::none(),
           py::arg("engine") = "own", py::arg("coverage") = false)
      .def("write_coverage", &PyBoard::write_coverage, py::arg("path"), py::arg("all_sources") = false)
      .def("now", &PyBoard::now)
      .def("run_until", &PyBoard::run_until, py::arg("until"))
      .def("run_until_output", &PyBoard::run_until_output, py::arg("deadline"), py::arg("text"), py::arg("line_matches"))
      .def("serial", &PyBoard::serial)
      .def("serial_text", &PyBoard::serial_text)
      .def("screen_rgb", &PyBoard::screen_rgb)
      .def("screenshot", &PyBoard::screenshot)
      .def("led", &PyBoard::led)
      .def("pin", &PyBoard::pin)
      .def("hand_turn", &PyBoard::hand_turn)
      .def("tap", &PyBoard::tap)
      .def("add_fault", &PyBoard::add_fault)
      .def("send_serial", &PyBoard::send_serial)
      .def("series", &PyBoard::series)
      .def("plot", &PyBoard::plot)
      .def("fault_report", &PyBoard::fault_report)
      .def("stack_high_water", &PyBoard::stack_high_water)
      .def("fifo_overflows", &PyBoard::fifo_overflows);
  m.attr("SCREEN_WIDTH") = Ili9341::kWidth;
  m.attr("SCREEN_HEIGHT") = Ili9341::kHeight;
}
