/*
 * Builds a single HTML page from a campaign report, with inline SVG charts in which each case is a
 * coloured cell. to_html reads every case's fault text through place, groups the cases by fault
 * kind and hands each group to chart, which lays out the cells and the axis. The page only links
 * to the plots and serial logs, which write_case_files stores separately; both sides take the
 * names from the same two path functions, so the links match. prepare_html_dir makes the folder
 * these files go into and belongs before any of the writes.
 */
#include "sim/campaign/html_report.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "sim/base/duration.h"
#include "sim/base/output_file.h"
#include "sim/base/text_escape.h"

namespace kestrel::sim::campaign {

namespace {

// One colour per class, in class order; picked apart for colour-blind eyes
// as far as six can be.
constexpr const char* kClassColours[kClasses] = {"#4daf4a", "#377eb8", "#e41a1c", "#984ea3", "#ff7f00", "#a65628"};

// In pixels. The height is the pitch of the rows; cell draws its rectangle one pixel lower than
// that, which leaves a gap between stacked cells.
constexpr double kChartLeft = 70, kChartWidth = 1000, kCellHeight = 10;

// Where a case's fault sits on its kind's axis: its bus transfer, else its
// time; nothing for a fault without either (or no fault).
struct Placed {
  std::string kind;  // "nack_address", ..., "no fault"
  std::string axis;  // "transfer", "time (s)", or empty
  std::optional<double> x;
  // Points into the report's case list, so the report must outlive it.
  const CaseResult* c = nullptr;
};

// A transfer wins over a time when the fault gives both. The axis name can be set while x stays
// empty, if the transfer is not a number, so callers test x to learn whether a case has a place. A
// time that parse_duration does not accept also leaves x empty.
Placed place(const CaseResult& c) {
  Placed p;
  p.c = &c;
  p.kind = "no fault";
  if (c.fault.empty()) return p;
  try {
    YAML::Node n = YAML::Load(c.fault);
    if (n["kind"]) p.kind = n["kind"].as<std::string>();
    if (n["transfer"]) {
      p.axis = "transfer";
      p.x = n["transfer"].as<double>();
    } else if (n["at"]) {
      if (std::optional<Cycles> t = parse_duration(n["at"].as<std::string>())) {
        p.axis = "time (s)";
        p.x = seconds_from_cycles(*t);
      }
    }
  } catch (const YAML::Exception&) {
    // A fault the report carries but this page cannot read goes with the
    // cases without a parameter.
  }
  return p;
}

std::string num(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// %g drops trailing zeros and keeps six significant digits, so a tick at 0.30000000000000004 reads
// 0.3.
std::string tick_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The tooltip is escaped as a whole after it is put together, because label and detail are free
// text that may hold markup characters.
std::string cell(const CaseResult& c, double x, double y, double w) {
  std::string tip = "#" + std::to_string(c.index) + " " + c.label + ": " + class_name(c.cls) + " - " + c.detail;
  return "<a href=\"" + case_plot_path(c.index) + "\"><rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" +
         num(w) + "\" height=\"" + num(kCellHeight - 1) + "\" fill=\"" + kClassColours[static_cast<int>(c.cls)] +
         "\"><title>" + xml_escape(tip) + "</title></rect></a>\n";
}

// One kind's chart: cells along the parameter's axis, cases at the same
// place (other fault settings, swept scenario settings) stacked upwards; or,
// for cases without a parameter, cells in case order.
std::string chart(const std::vector<Placed>& cases) {
  std::string body;
  double height;
  // The first case speaks for all: the list must not be empty, and either every case has x or none
  // has. to_html sees to this with its grouping key.
  bool along_axis = cases.front().x.has_value();
  if (along_axis) {
    double lo = cases.front().x.value(), hi = lo;
    std::map<double, int> distinct;
    // The map serves as a set of the different x values; only its size is used.
    for (const Placed& p : cases) lo = std::min(lo, *p.x), hi = std::max(hi, *p.x), distinct[*p.x] = 1;
    // 100 different values give cells 10 pixels wide. With 40 the share would be 25, cut to 16;
    // with 1000 it would be 1, raised to 2 so that a cell stays visible.
    double w = std::clamp(kChartWidth / distinct.size(), 2.0, 16.0);
    // The range is shortened by one cell width, so the cell of the highest value ends at the right
    // edge of the chart. When all values are equal there is no range to divide by, and every cell
    // goes to the left edge.
    auto px = [&](double v) { return hi > lo ? kChartLeft + (v - lo) / (hi - lo) * (kChartWidth - w) : kChartLeft; };
    std::map<long, int> stacked;  // cells so far per pixel column
    int rows = 1;
    // A first pass finds the tallest stack, since the baseline must be known before any cell is
    // drawn. Columns are whole pixels, so cells at 70.2 and 70.9 stack although their values
    // differ.
    for (const Placed& p : cases) rows = std::max(rows, ++stacked[static_cast<long>(px(*p.x))]);
    // The drawing pass counts the rows again from zero.
    stacked.clear();
    // Leaves 8 pixels free above the tallest stack, as rows grow upwards from the baseline.
    double base = 8 + rows * kCellHeight;
    for (const Placed& p : cases) {
      int row = stacked[static_cast<long>(px(*p.x))]++;
      body += cell(*p.c, px(*p.x), base - (row + 1) * kCellHeight, w);
    }
    // The axis: about ten ticks at round values.
    double span = hi > lo ? hi - lo : 1;
    // For a span of 300, a tenth is 30 and its power of ten is 10. Steps of 10 and 20 would give
    // 30 and 15 intervals, so the loop settles on 50, which gives 6. The factor 10 always fits, so
    // a step is found.
    double step = std::pow(10.0, std::floor(std::log10(span / 10)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
      if (span / (m * step) <= 12) {
        step *= m;
        break;
      }
    body += "<line x1=\"" + num(kChartLeft) + "\" y1=\"" + num(base + 1) + "\" x2=\"" + num(kChartLeft + kChartWidth) +
            "\" y2=\"" + num(base + 1) + "\" stroke=\"#888\"/>\n";
    // Starts at the first multiple of step not below lo. The small allowance keeps the last tick
    // when repeated addition lands just above hi.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
      // Half a cell width moves the tick under the middle of its cell.
      double x = px(v) + w / 2;
      body += "<line x1=\"" + num(x) + "\" y1=\"" + num(base + 1) + "\" x2=\"" + num(x) + "\" y2=\"" + num(base + 6) +
              "\" stroke=\"#888\"/><text x=\"" + num(x) + "\" y=\"" + num(base + 19) + "\" text-anchor=\"middle\">" +
              tick_text(v) + "</text>\n";
    }
    body += "<text x=\"" + num(kChartLeft + kChartWidth / 2) + "\" y=\"" + num(base + 36) +
            "\" text-anchor=\"middle\">" + xml_escape(cases.front().axis) + "</text>\n";
    height = base + 44;
  } else {
    constexpr int kPerRow = 80;
    for (std::size_t i = 0; i < cases.size(); ++i)
      body += cell(*cases[i].c, kChartLeft + (i % kPerRow) * 12.5, 4 + (i / kPerRow) * kCellHeight, 11);
    // The division rounds up so that a part-filled row gets its height: 81 cases make 2 rows and a
    // height of 32.
    height = 12 + ((cases.size() + kPerRow - 1) / kPerRow) * kCellHeight;
  }
  return "<svg class=\"chart\" width=\"" + num(kChartLeft + kChartWidth + 20, 0) + "\" height=\"" + num(height, 0) +
         "\">\n" + body + "</svg>\n";
}

}  // namespace

std::string case_plot_path(std::size_t index) { return "cases/" + std::to_string(index) + ".svg"; }
std::string case_serial_path(std::size_t index) { return "cases/" + std::to_string(index) + "-serial.txt"; }

// An existing folder is no error. The page and the plot of case 0 are checked as samples, one for
// each of the two folders, so that a bad target shows up early.
void prepare_html_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir) / "cases", ec);
  if (ec) throw OutputFileError("--html: cannot make " + dir + "/cases: " + ec.message());
  check_output_path("--html", (std::filesystem::path(dir) / "index.html").string());
  check_output_path("--html", (std::filesystem::path(dir) / case_plot_path(0)).string());
}

void write_case_files(const std::string& dir, std::size_t index, Board& board, const std::string& plot_svg) {
  std::filesystem::path d(dir);
  write_file_whole((d / case_plot_path(index)).string(), plot_svg);
  write_file_whole((d / case_serial_path(index)).string(), board.console().transcript_utf8());
}

// For a shard the heading gives both numbers, such as "25 of 100 cases". Text from the report is
// escaped wherever it enters the page.
std::string to_html(const CampaignReport& r) {
  std::string title = "Campaign " + r.campaign;
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + xml_escape(title) +
      "</title>\n<style>\n"
      "body { font: 14px system-ui, sans-serif; margin: 16px; color: #222; }\n"
      "table { border-collapse: collapse; } td, th { padding: 2px 10px; text-align: left; }\n"
      "td.n { text-align: right; } td.links { white-space: nowrap; } .swatch { display: inline-block; width: 12px; height: 12px; }\n"
      "svg.chart text { font: 12px system-ui, sans-serif; fill: #333; }\n"
      "svg.chart rect:hover { stroke: #000; }\n"
      "</style>\n</head>\n<body>\n<h1>" +
      xml_escape(title) + "</h1>\n<p>" + std::to_string(r.cases.size()) + (r.cases.size() != r.cases_total ? " of " + std::to_string(r.cases_total) : "") +
      " cases of " + tick_text(r.time_per_case_s) + " s board time" +
      (r.shard ? " (shard " + r.shard->text() + ")" : "") + "; campaign " + xml_escape(r.campaign_digest) +
      ", firmware " + xml_escape(r.firmware_digest) +
      ". Each cell is a case: its colour is its class; point at it for the case, click it for its plot.</p>\n"
      "<table class=\"counts\">\n";
  auto counts = r.counts();
  for (int i = 0; i < kClasses; ++i)
    out += "<tr><td><span class=\"swatch\" style=\"background:" + std::string(kClassColours[i]) + "\"></span></td><td>" +
           class_name(static_cast<Class>(i)) + "</td><td class=\"n\">" + std::to_string(counts[i]) + "</td></tr>\n";
  out += "</table>\n";

  // One chart per fault kind, in the order the kinds first appear.
  std::vector<std::string> kinds;
  // The map finds a group by its key but sorts by name, so kinds remembers the order of first
  // appearance. The suffix in the key keeps cases without x out of the groups that have an axis.
  std::map<std::string, std::vector<Placed>> by_kind;
  for (const CaseResult& c : r.cases) {
    Placed p = place(c);
    std::string key = p.kind + (p.x ? "" : " (no parameter)");
    if (!by_kind.count(key)) kinds.push_back(key);
    by_kind[key].push_back(p);
  }
  for (const std::string& k : kinds) {
    const auto& cases = by_kind[k];
    // Takes the plain kind from the first case, so the suffix of the key does not show in the
    // heading.
    std::string heading = cases.front().kind + (cases.front().x ? " by " + cases.front().axis : std::string());
    out += "<h2>" + xml_escape(heading) + " <small>(" + std::to_string(cases.size()) + " cases)</small></h2>\n" +
           chart(cases);
  }

  out += "<h2>Cases that are not correct</h2>\n";
  // Pointers into r.cases, in report order, to avoid copying the cases. The links in the rows are
  // written without looking whether the files are there.
  std::vector<const CaseResult*> bad;
  for (const CaseResult& c : r.cases)
    if (c.cls != Class::Correct) bad.push_back(&c);
  if (bad.empty()) {
    out += "<p>None.</p>\n";
  } else {
    out += "<table>\n<tr><th>#</th><th>case</th><th>class</th><th>detail</th><th></th></tr>\n";
    for (const CaseResult* c : bad)
      out += "<tr><td class=\"n\">" + std::to_string(c->index) + "</td><td>" + xml_escape(c->label) +
             "</td><td><span class=\"swatch\" style=\"background:" + kClassColours[static_cast<int>(c->cls)] +
             "\"></span> " + class_name(c->cls) + "</td><td>" + xml_escape(c->detail) + "</td><td class=\"links\"><a href=\"" +
             case_plot_path(c->index) + "\">plot</a> <a href=\"" + case_serial_path(c->index) +
             "\">serial log</a></td></tr>\n";
    out += "</table>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

void write_html(const CampaignReport& r, const std::string& dir) {
  write_file_whole((std::filesystem::path(dir) / "index.html").string(), to_html(r));
}

}  // namespace kestrel::sim::campaign
