// kestrel-campaign: runs a fault campaign (one base scenario, many cases) on
// the simulated board, on all cores, and reports each case's class.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "sim/base/duration.h"
#include "sim/base/input_file.h"
#include "sim/base/output_file.h"
#include "sim/campaign/campaign.h"
#include "sim/campaign/report.h"
#include "sim/campaign/runner.h"
#include "sim/coverage/coverage_file.h"

namespace {

using namespace kestrel::sim;
using namespace kestrel::sim::campaign;

// Exit codes: like kestrel-sim's, a failed expectation is any case that
// failed in the JUnit sense (wrong result, silent stale, firmware fault or
// hang). Every error of the command line, its files or its outputs is 3.
enum Exit : int { kSuccess = 0, kCasesFailed = 1, kBadInput = 3 };

// Largest firmware image read (as kestrel-sim's), and largest report merged:
// a report line is a few hundred bytes, and a campaign has at most kMaxCases.
constexpr std::uintmax_t kMaxElfBytes = 16u << 20;
constexpr std::uintmax_t kMaxReportBytes = 256u << 20;

void note(const std::string& text) { std::cerr << "kestrel-campaign: " << text << "\n"; }

std::string clock_text(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ldh%02ldm%02lds", s / 3600, s / 60 % 60, s % 60);
  else if (s >= 60)
    std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lds", s);
  return buf;
}

// Outputs of a report: JSON, JUnit, table (stdout unless a file is given).
struct Outputs {
  // An empty path means the output was not asked for, except for table, where it means standard
  // output.
  std::string json, junit, table;
  std::string coverage;  // run: the lcov tracefile of every case together
  // Only read when coverage has a path.
  bool coverage_all = false;
};

// Before the first case: a run whose report cannot be written is refused.
void check_outputs(const Outputs& out) {
  // Coverage is not checked here: run creates its CoverageFile separately, also before the first
  // case.
  if (!out.json.empty()) check_output_path("--json", out.json);
  if (!out.junit.empty()) check_output_path("--junit", out.junit);
  if (!out.table.empty()) check_output_path("--table", out.table);
}

// Each file appears whole or not at all (an existing one is kept then).
// Returns false, having said why, when one cannot be written.
bool write_outputs(const CampaignReport& report, const Outputs& out) {
  // A file that fails does not stop the ones after it, so one bad path does not cost the other
  // reports of a long run.
  bool ok = true;
  auto write = [&](const char* option, const std::string& path, const std::string& text) {
    try {
      write_file_whole(path, text);
    } catch (const OutputFileError& e) {
      note(std::string(option) + ": " + e.what());
      ok = false;
    }
  };
  if (!out.json.empty()) write("--json", out.json, to_json(report));
  if (!out.junit.empty()) write("--junit", out.junit, to_junit(report));
  if (out.table.empty())
    std::cout << to_table(report) << std::flush;
  else
    write("--table", out.table, to_table(report));
  return ok;
}

// A visible failure does not count as failed, because the firmware itself showed that something
// was wrong. Any nonzero sum gives the same code, so the number of failed cases is not passed on.
int exit_code(const CampaignReport& r) {
  auto n = r.counts();
  return n[int(Class::WrongResult)] + n[int(Class::SilentStale)] + n[int(Class::FirmwareFault)] + n[int(Class::Hang)]
             ? kCasesFailed
             : kSuccess;
}

// Progress on stderr: rewritten in place on a terminal, a line every ten
// seconds otherwise; cases of the worst classes are named as they come.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(std::size_t total) : total_(total), tty_(isatty(STDERR_FILENO)) {}

  // Called with a finished case and the totals so far. The members have no lock, so calls must not
  // overlap, even when the cases run on several threads.
  void operator()(const CaseResult& r, const Progress& p) {
    if (r.cls == Class::WrongResult || r.cls == Class::SilentStale || r.cls == Class::FirmwareFault ||
        r.cls == Class::Hang) {
      // The progress line has no newline at its end, so it must go before a note is printed, or
      // the two would run together. It comes back at the next redraw.
      clear_line();
      note(std::string(class_name(r.cls)) + " #" + std::to_string(r.index) + " " + r.label + ": " + r.detail);
    }
    double now = elapsed();
    // The last case always gets through, so the final counts are shown however recent the previous
    // update was.
    if (p.done < p.total && now - last_ < (tty_ ? 0.5 : 10.0)) return;
    last_ = now;
    std::ostringstream s;
    s << p.done << "/" << total_ << " cases";
    for (int i = 0; i < kClasses; ++i) s << (i ? ", " : " | ") << class_name(static_cast<Class>(i)) << " " << p.counts[i];
    // Assumes the remaining cases take as long on average as the finished ones: 25 of 100 done
    // after 50 s is 2 s each, so 75 more take 150 s and it shows "2m30s".
    if (p.done < p.total) s << " | about " << clock_text(now / p.done * (p.total - p.done)) << " left";
    if (tty_) {
      // The carriage return goes back to the start of the line, and the escape sequence erases
      // what is left of a longer earlier text.
      std::cerr << "\r" << s.str() << "\x1b[K" << std::flush;
      shown_ = true;
      // Leaves an empty line behind for the summary and notes that follow.
      if (p.done == p.total) clear_line();
    } else {
      note(s.str());
    }
  }
  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  void clear_line() {
    // Terminal codes are written only to a terminal, so a log file gets none.
    if (tty_ && shown_) std::cerr << "\r\x1b[K";
    shown_ = false;
  }
  std::size_t total_;
  bool tty_;
  bool shown_ = false;
  // Far enough in the past that the first finished case prints at once.
  double last_ = -1e9;
  // Counting starts when the printer is made, which run does just before the cases; the time to
  // load files is not included.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string firmware_digest(const std::string& firmware) {
  return digest(read_input_file(firmware, "firmware file", kMaxElfBytes));
}

// Loads and checks everything first, then runs the cases, then writes the results. A malformed
// shard is answered here with a return code; the other input errors arrive as exceptions, which
// main reports. jobs is cut to the number of cases but kept at 1 or more, even when the shard
// holds no case.
int run(const std::string& campaign_file, const std::string& firmware, unsigned jobs, const std::string& shard_text,
        const Outputs& out) {
  std::optional<Shard> shard;
  // The assignment inside the condition stores the parsed shard. Without the option shard stays
  // empty, which below means every case.
  if (!shard_text.empty() && !(shard = parse_shard(shard_text))) {
    note("--shard: '" + shard_text + "' is not i/N with 0 <= i < N (e.g. 0/4)");
    return kBadInput;
  }
  Campaign campaign = load_campaign(campaign_file);
  CampaignReport report;
  // The digest comes before the image is loaded, so a file above the size limit is refused first.
  // It goes into the report so that merge can tell which firmware ran.
  report.firmware_digest = firmware_digest(firmware);
  ElfImage image = ElfImage::load(firmware);
  check_outputs(out);
  std::unique_ptr<coverage::CoverageFile> coverage;
  if (!out.coverage.empty())
    coverage = std::make_unique<coverage::CoverageFile>("--coverage", out.coverage, firmware,
                                                        coverage::TracefileOptions{campaign.name, out.coverage_all});

  report.campaign = campaign.name;
  report.campaign_digest = campaign.digest;
  report.time_per_case_s = seconds_from_cycles(campaign.time);
  // The size of the whole campaign, even for a shard, so the reader can see that a report is
  // partial.
  report.cases_total = campaign.size();
  report.shard = shard;

  // These are numbers in the whole campaign, not positions in the shard: shard 1/4 of 10 cases
  // runs 1, 5 and 9. Reports of different shards therefore never use the same number for different
  // cases.
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < campaign.size(); ++i)
    if (!shard || shard->holds(i)) indices.push_back(i);
  // More threads than cases would only wait.
  jobs = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(jobs, indices.size())));
  note(campaign.name + ": " + std::to_string(indices.size()) + " cases" +
       (shard ? " (shard " + shard->text() + " of " + std::to_string(campaign.size()) + ")" : "") + " of " +
       format_time(campaign.time) + " board time on " + std::to_string(jobs) + " threads");

  // Counts towards the cases of this shard, not the whole campaign.
  ProgressPrinter progress(indices.size());
  // Coverage counts are handed over only when asked for; otherwise the pointer is null.
  report.cases = run_cases(image, campaign, indices, jobs,
                           [&](const CaseResult& r, const Progress& p) { progress(r, p); },
                           coverage ? &coverage->counts() : nullptr);
  bool written = write_outputs(report, out);
  // Written after the reports, and its errors are caught here, so a failed coverage file still
  // leaves the reports and the summary in place.
  if (coverage) {
    try {
      coverage->write();
    } catch (const std::exception& e) {
      note(e.what());
      written = false;
    }
  }
  // The table on standard output already says it all.
  if (!out.table.empty()) std::cerr << summary(report);
  note("host time " + clock_text(progress.elapsed()) + " on " + std::to_string(jobs) + " threads");
  // An output that could not be written outranks failed cases: the caller gets 3 even if some
  // cases went wrong, since the results are incomplete.
  return written ? exit_code(report) : kBadInput;
}

// `campaign_file` and `firmware`, when given, are what the reports must come
// from.
int merge_reports(const std::vector<std::string>& inputs, const std::string& campaign_file,
                  const std::string& firmware, const Outputs& out) {
  // The path goes along with the text of each report as well, since the parser does not open the
  // file itself.
  std::vector<CampaignReport> parts;
  for (const auto& path : inputs)
    parts.push_back(report_from_json(read_input_file(path, "campaign report", kMaxReportBytes), path));
  CampaignReport merged = merge(parts);
  // Without a campaign file this whole check is skipped, and the reports are merged on what they
  // say themselves.
  if (!campaign_file.empty()) {
    Campaign campaign = load_campaign(campaign_file);
    if (merged.campaign_digest != campaign.digest || merged.cases_total != campaign.size())
      throw CampaignError("merge: the reports are not of " + campaign_file +
                          " as it is now (it, or the scenario file it names, differs from the one they ran)");
    // The labels are compared by case number as well, so a report that gives a number to another
    // case is refused with both names in the message.
    for (const auto& c : merged.cases)
      if (c.label != campaign.label(c.index))
        throw CampaignError("merge: case " + std::to_string(c.index) + " is '" + c.label + "' in the reports but '" +
                            campaign.label(c.index) + "' in " + campaign_file);
  }
  if (!firmware.empty() && merged.firmware_digest != firmware_digest(firmware))
    throw CampaignError("merge: the reports ran another firmware image than " + firmware);
  // Comes after all the checks, so reports that do not belong together leave existing output files
  // as they were.
  check_outputs(out);
  bool written = write_outputs(merged, out);
  if (!out.table.empty()) std::cerr << summary(merged);
  return written ? exit_code(merged) : kBadInput;
}

// Prints one case per line as index, label and truth with tabs between them, and starts no
// simulation.
int list_cases(const std::string& campaign_file, const std::string& shard_text) {
  std::optional<Shard> shard;
  if (!shard_text.empty() && !(shard = parse_shard(shard_text))) {
    note("--shard: '" + shard_text + "' is not i/N with 0 <= i < N (e.g. 0/4)");
    return kBadInput;
  }
  Campaign campaign = load_campaign(campaign_file);
  for (std::size_t i = 0; i < campaign.size(); ++i) {
    // Skipped cases keep their place in the numbering, so the printed index is the one that run
    // reports.
    if (shard && !shard->holds(i)) continue;
    std::cout << i << "\t" << campaign.label(i) << "\ttruth " << attitude_text(campaign.expectation(i).truth) << "\n";
  }
  std::cout << std::flush;
  // The flush above comes first because output may sit in a buffer; a full disk, for instance,
  // shows in the stream's state only after the data has been pushed out.
  if (!std::cout) {
    note("cannot write the list to standard output");
    return kBadInput;
  }
  return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kestrel-campaign: runs many variants of a scenario (a fault at every bus transfer, noise seeds, ...) "
               "on the simulated board, in parallel, and classifies each against the scenario's truth.\n"
               "Exit status: 0 no case failed, 1 a case gave a wrong result, silent stale angles, a firmware fault "
               "or a hang, 3 bad input (command line, campaign, firmware or reports) or an output that could not be "
               "written."};
  // Exactly one subcommand is required, so after the tests for run and merge below only list can
  // be left.
  app.require_subcommand(1);

  // run and list share campaign_file and shard, which works because only one of them is parsed.
  // The firmware default applies to run alone.
  std::string campaign_file, firmware = KESTREL_DEFAULT_FIRMWARE, shard;
  // hardware_concurrency may return 0 when the number is not known, so at least one job is set.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  Outputs out;
  // The options store straight into out through the reference, so out must live until parsing is
  // done.
  auto add_outputs = [&out](CLI::App* cmd) {
    cmd->add_option("--junit", out.junit, "write a JUnit XML report (one test case per case)");
    cmd->add_option("--table", out.table, "write the class table here instead of to standard output");
  };

  CLI::App* run_cmd = app.add_subcommand("run", "run a campaign (or one shard of it)");
  run_cmd->add_option("campaign", campaign_file, "campaign file (YAML)")->required();
  run_cmd->add_option("--firmware", firmware, "firmware image (ELF)")->capture_default_str();
  run_cmd->add_option("-j,--jobs", jobs, "cases run at once (default: the host's cores)")->check(CLI::PositiveNumber);
  run_cmd->add_option("--shard", shard, "run only shard i of N (0 <= i < N): the cases whose index is i modulo N");
  run_cmd->add_option("--json", out.json, "write the JSON report (the input of merge)");
  run_cmd->add_option("--coverage", out.coverage,
                      "write the firmware's coverage over every case run as one lcov tracefile (shards: merge their "
                      "files with lcov -a)");
  run_cmd->add_flag("--coverage-all", out.coverage_all,
                    "with --coverage: also count the C library's and the compiler's sources");
  add_outputs(run_cmd);

  std::vector<std::string> inputs;
  CLI::App* merge_cmd = app.add_subcommand("merge", "join the JSON reports of the shards of a campaign");
  merge_cmd->add_option("reports", inputs, "JSON reports of the shards")->required();
  // Stores into the same field as --json of run, so write_outputs treats both alike; merge cannot
  // be started without it.
  merge_cmd->add_option("-o,--json", out.json, "write the merged JSON report")->required();
  // Kept apart from the variables of run, because empty must mean "do not check"; with the default
  // firmware shared, every merge would be compared with it.
  std::string merge_campaign, merge_firmware;
  merge_cmd->add_option("--campaign", merge_campaign, "check that the reports are of this campaign file as it is now");
  merge_cmd->add_option("--firmware", merge_firmware, "check that the reports ran this firmware image");
  add_outputs(merge_cmd);

  CLI::App* list_cmd = app.add_subcommand("list", "list a campaign's cases (index, case, truth) without running them");
  list_cmd->add_option("campaign", campaign_file, "campaign file (YAML)")->required();
  list_cmd->add_option("--shard", shard, "only the cases of shard i of N");

  // The library reports a request for help as an exception too. Its types derive from ParseError,
  // so they must be caught before it, or asking for help would end with code 3.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The library's own codes (105, 106, 109, ...) are not ours.
    app.exit(e);
    return kBadInput;
  }
  // Input, merge and output errors thrown further down all end here as one message and code 3,
  // which keeps them apart from code 1 for failed cases.
  try {
    if (*run_cmd) return run(campaign_file, firmware, jobs, shard, out);
    if (*merge_cmd) return merge_reports(inputs, merge_campaign, merge_firmware, out);
    return list_cases(campaign_file, shard);
  } catch (const std::exception& e) {
    note(e.what());
    return kBadInput;
  }
}
