// Campaign reports: JSON that reads back to the same bytes, the merge of
// shards and its refusals, JUnit and the table.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "sim/campaign/html_report.h"
#include "sim/campaign/report.h"

namespace kestrel::sim::campaign {
namespace {

// Builds one finished case. `index` counts from 0 while the transfer in the label and fault counts
// from 1, so index 2 reads "nack_address transfer=3"; the merge, JUnit and page tests search for
// exactly those strings. Angles are left unset, and `whole` adds them where a case needs them.
CaseResult result(std::size_t index, Class cls, std::string detail) {
  CaseResult c;
  c.index = index;
  c.label = "nack_address transfer=" + std::to_string(index + 1);
  c.fault = "{kind: nack_address, transfer: " + std::to_string(index + 1) + "}";
  c.cls = cls;
  c.detail = std::move(detail);
  c.ended = "time limit";
  c.ended_at_s = 20;
  c.truth = {20, -10, 30};
  return c;
}

// The fixture behind every test here: five cases in index order, two of them wrong results, one
// visible failure, one correct, one hang and no firmware fault. The counts expected further down
// (3 JUnit failures, 4 cases not correct) follow from this mix, so a change here shifts them. The
// campaign name holds markup characters to exercise escaping.
CampaignReport whole() {
  CampaignReport r;
  r.campaign = "startup <&> \"nack\"";
  r.campaign_digest = "00112233445566aa";
  r.firmware_digest = "99887766554433bb";
  r.time_per_case_s = 20;
  r.cases_total = 5;
  r.cases = {result(0, Class::VisibleFailure, "no fresh angles"), result(1, Class::Correct, "20.01/-10.00/30.00"),
             result(2, Class::WrongResult, "30.40/-162.90/-175.30 off"), result(3, Class::Hang, "idle"),
             result(4, Class::WrongResult, "nan")};
  // More decimals than the detail text shows, so a writer that rounded to two places would be
  // caught when roll is read back as -9.999999. Cases 0 and 3 keep no angles at all.
  r.cases[1].angles = Attitude{20.012345, -9.999999, 30.000001};
  r.cases[2].angles = Attitude{30.4, -162.9, -175.3};
  // JSON has no number for NaN, so this pitch checks that the writer and reader agree on some
  // other form for it.
  r.cases[4].angles = Attitude{std::numeric_limits<double>::quiet_NaN(), 0, 0};
  r.cases[3].label = "odd <label> & \"quotes\"";
  return r;
}

// The part of `r` that shard i of n holds, as that shard's report.
CampaignReport shard_of(const CampaignReport& r, unsigned i, unsigned n) {
  // The copy keeps the digests and the total of 5, so a shard still states the size of the whole
  // campaign; that is how a merge can tell that cases are missing.
  CampaignReport s = r;
  s.shard = Shard{i, n};
  // Only the copy is emptied; the loop below picks its cases from `r`, in index order.
  s.cases.clear();
  for (const auto& c : r.cases)
    if (s.shard->holds(c.index)) s.cases.push_back(c);
  return s;
}

TEST(CampaignReport, JsonReadsBackToTheSameBytes) {
  CampaignReport r = whole();
  std::string json = to_json(r);
  CampaignReport back = report_from_json(json, "r.json");
  // Compared as text and not field by field, because the NaN pitch in case 4 is unequal even to
  // itself.
  EXPECT_EQ(to_json(back), json);
  ASSERT_EQ(back.cases.size(), 5u);
  // A case without angles must come back without them, not as three zeros.
  EXPECT_FALSE(back.cases[0].angles.has_value());
  EXPECT_DOUBLE_EQ(back.cases[1].angles->roll, -9.999999);
  EXPECT_TRUE(std::isnan(back.cases[4].angles->pitch));
  EXPECT_EQ(back.cases[3].label, r.cases[3].label);
  EXPECT_EQ(back.cases[2].cls, Class::WrongResult);
  EXPECT_NE(json.find("\"wrong_result\": 2"), std::string::npos) << "counts per class";
}

TEST(CampaignReport, ShardsMergeToTheWholeReport) {
  CampaignReport r = whole();
  // Through JSON as the command line does it, in any order.
  std::vector<CampaignReport> parts;
  // Shard 2 goes first on purpose, so `parts[0]` is "2/3" in the next check and the merge cannot
  // rely on receiving its parts in order.
  for (unsigned i : {2u, 0u, 1u}) parts.push_back(report_from_json(to_json(shard_of(r, i, 3)), "s.json"));
  EXPECT_NE(to_json(parts[0]).find("\"shard\": \"2/3\""), std::string::npos);
  CampaignReport merged = merge(parts);
  // Equal bytes mean that the merge put the cases back in index order and left no shard entry,
  // since `whole` sets none.
  EXPECT_EQ(to_json(merged), to_json(r));
  EXPECT_EQ(to_junit(merged), to_junit(r));
}

TEST(CampaignReport, MergeRefusesReportsThatDoNotMakeOneCampaign) {
  CampaignReport r = whole();
  // This shard would complete 0/2, so the changed digest is the only reason left to refuse the
  // pair. The same holds for `other_campaign`.
  CampaignReport other_firmware = shard_of(r, 1, 2);
  other_firmware.firmware_digest = "0000000000000000";
  CampaignReport other_campaign = shard_of(r, 1, 2);
  other_campaign.campaign_digest = "0000000000000000";
  struct Row {
    const char* name;
    std::vector<CampaignReport> parts;
    const char* message;
  };
  // Each row breaks one rule. Without shard 1/3, cases 1 and 4 are absent, hence "2 of the 5". In
  // the overlap row both halves are present and 1/2 comes twice, so nothing is missing and only
  // the repeated case can be the complaint.
  const Row rows[] = {
      {"missing shard", {shard_of(r, 0, 3), shard_of(r, 2, 3)}, "2 of the 5 cases are missing (the first is case 1)"},
      {"overlap", {shard_of(r, 1, 2), shard_of(r, 0, 2), shard_of(r, 1, 2)}, "case 1 (nack_address transfer=2)"},
      {"two splits", {shard_of(r, 0, 2), shard_of(r, 1, 3)}, "not shards of one split (0/2, 1/3)"},
      {"firmware", {shard_of(r, 0, 2), other_firmware}, "different firmware"},
      {"campaign", {shard_of(r, 0, 2), other_campaign}, "different campaigns"},
      {"nothing", {}, "no reports"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      merge(row.parts);
      // Reached only when `merge` returns instead of throwing. The failure is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << "merged";
    } catch (const CampaignError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
  }
}

TEST(CampaignReport, BadJsonIsRefused) {
  std::string good = to_json(whole());
  // Returns a copy of the good report with the first occurrence of `from` exchanged; `good` itself
  // stays intact for the next row.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // `from` must match the writer's spacing exactly. If it is not found, `replace` gets `npos`
    // and throws `std::out_of_range`, so a change of layout stops the test instead of passing an
    // unedited report.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each edit leaves the rest of the report valid, so the message belongs to that edit. Index 5 is
  // outside 0 to 4, while 3 is in range but repeats the case before it. The time row puts "x" in
  // front and moves the old 20 to a spare key "was", which keeps the text valid JSON.
  const std::pair<std::string, std::string> rows[] = {
      {"{", "not JSON"},
      {"[1, 2]", "not a campaign report"},
      {replaced("\"campaign_digest\"", "\"digest\""), "no 'campaign_digest'"},
      {replaced("\"class\": \"hang\"", "\"class\": \"slow\""), "unknown class"},
      {replaced("\"index\": 4", "\"index\": 5"), "'index' is not a whole number from 0 to 4"},
      // Numbers whose conversion to an index is not defined.
      {replaced("\"index\": 4", "\"index\": 1e20"), "'index' is not a whole number"},
      {replaced("\"index\": 4", "\"index\": -1"), "'index' is not a whole number"},
      {replaced("\"index\": 4", "\"index\": 3.5"), "'index' is not a whole number"},
      {replaced("\"index\": 4", "\"index\": 3"), "not in index order, or one is there twice"},
      {replaced("\"cases_total\": 5", "\"cases_total\": \"5\""), "'cases_total' is not a whole number"},
      {replaced("\"cases_total\": 5", "\"cases_total\": 1e300"), "'cases_total' is not a whole number"},
      {replaced("\"time_per_case_s\": ", "\"time_per_case_s\": \"x\", \"was\": "), "'time_per_case_s' is not a number"},
      {replaced("\"angles\": null", "\"angles\": [1, \"a\", 2]"), "an attitude is not three numbers"},
      // Edited fields: they must agree with the cases the report holds.
      {replaced("\"cases_total\": 5", "\"cases_total\": 6"), "holds 5 cases where its campaign has 6"},
      {replaced("\"hang\": 1", "\"hang\": 0"), "counts.hang says 0 but 1 cases are hang"},
      {replaced("\"correct\": 1", "\"correct\": 1, \"bogus\": 0"), "counts has keys that are not classes"},
      {replaced("\"cases_total\": 5", "\"cases_total\": 5, \"shard\": \"1/2\""), "case 0: not a case of shard 1/2"},
  };
  for (const auto& [text, message] : rows) {
    SCOPED_TRACE(message);
    try {
      report_from_json(text, "bad.json");
      ADD_FAILURE() << "accepted: " << message;
    } catch (const CampaignError& e) {
      // Searching backwards from position 0 can match only at the very start, so the message must
      // begin with the name given to the reader.
      EXPECT_EQ(std::string(e.what()).rfind("bad.json", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(CampaignReport, JunitFailsWrongResultsFaultsAndHangs) {
  std::string xml = to_junit(whole());
  // The three failures are the wrong results 2 and 4 and the hang 3.
  EXPECT_NE(xml.find("<testsuite name=\"startup &lt;&amp;&gt; &quot;nack&quot;\" tests=\"5\" failures=\"3\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("name=\"[3] odd &lt;label&gt; &amp; &quot;quotes&quot;\""), std::string::npos);
  // The visible failure and the correct case pass; their class is in the output.
  std::size_t visible = xml.find("name=\"[0] nack_address transfer=1\"");
  ASSERT_NE(visible, std::string::npos);
  // Cut at the first closing tag after case 0; otherwise the `<failure` of a later case would be
  // found in the next check.
  std::string case0 = xml.substr(visible, xml.find("</testcase>", visible) - visible);
  EXPECT_EQ(case0.find("<failure"), std::string::npos);
  EXPECT_NE(case0.find("<system-out>visible failure: no fresh angles</system-out>"), std::string::npos);
  EXPECT_NE(xml.find("<failure type=\"wrong_result\" message=\"wrong result: 30.40/-162.90/-175.30 off\">"
                     "fault {kind: nack_address, transfer: 3}</failure>"),
            std::string::npos);
}

// Fault reports and serial text carry any bytes: control characters (an
// escape sequence, a NUL) and bytes that are not UTF-8 must not make the
// report invalid XML.
TEST(CampaignReport, JunitWithControlCharactersValidatesAgainstTheSchema) {
  CampaignReport r = whole();
  // An array and not a pointer, so that `sizeof` counts past the NUL in the middle.
  static const char kDetail[] = "angles \x1b[31m20.0\x1b[0m\x01\x7f\0end \xff\xfe \xc3(";  // a NUL inside
  // The explicit length keeps the bytes after the inner NUL, and the 1 taken off is the literal's
  // own terminator.
  r.cases[2].detail = std::string(kDetail, sizeof kDetail - 1);
  // XML 1.0 allows the tab but not the vertical tab (0x0b), so the two need different treatment.
  r.cases[3].label = "tab\there\x0b";
  // E2 opens a three-byte UTF-8 sequence, but only one continuation byte follows before the quote.
  r.cases[4].fault = "{kind: nack_data, text: \"\x02\xe2\x82\"}";
  // The process id keeps test processes running at the same time from writing to one file.
  auto path = std::filesystem::temp_directory_path() / ("kestrel-junit-" + std::to_string(::getpid()) + ".xml");
  {
    // The stream lives in its own block so that it is flushed and closed before xmllint opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << to_junit(r);
  }
  std::string command = "xmllint --noout --schema " + std::string(KESTREL_SOURCE_DIR) + "/tests/run/junit.xsd " +
                        path.string() + " 2>&1";
  std::string said;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  // The output has been read to its end by now. The status is a wait status and must be unpacked;
  // a shell that cannot find xmllint exits with 127, which fails the test and does not skip it.
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  std::filesystem::remove(path);
}

TEST(CampaignReport, TableCountsEveryClassAndListsTheWorstFirst) {
  std::string table = to_table(whole());
  EXPECT_NE(table.find("5 cases of 20 s board time"), std::string::npos) << table;
  for (const char* line : {"  correct                1\n", "  visible failure        1\n", "  wrong result           2\n",
                           "  firmware fault         0\n", "  hang                   1\n"})
    EXPECT_NE(table.find(line), std::string::npos) << line;
  std::size_t wrong = table.find("#2 "), hang = table.find("#3 "), visible = table.find("#0 ");
  // `npos` is the largest value, so with `visible` found, the two comparisons below also fail if
  // #2 or #3 is absent.
  ASSERT_NE(visible, std::string::npos);
  EXPECT_LT(wrong, hang);
  EXPECT_LT(hang, visible);
  EXPECT_EQ(table.find("#1 "), std::string::npos) << "correct cases are not listed";

  // Four cases are not correct. A limit of 2 shows the wrong results #2 and #4, which leaves the
  // hang #3 and the visible failure #0 as the "2 more".
  std::string glance = summary(whole(), 2);
  EXPECT_NE(glance.find("#4 "), std::string::npos);
  EXPECT_EQ(glance.find("#3 "), std::string::npos);
  EXPECT_NE(glance.find("... and 2 more not correct"), std::string::npos) << glance;
}

// The page: one chart per fault kind along its parameter (transfer, time),
// faults without one in case order, every case a cell in its class's colour
// linking its plot; what the run said is escaped.
TEST(CampaignReport, PageChartsEachFaultKindAlongItsParameter) {
  // Cases 0 to 2 keep their nack_address faults and make the chart of three; cases 3 and 4 get a
  // timed kind and one without a parameter.
  CampaignReport r = whole();
  r.cases[3].fault = "{kind: sda_stuck_low, at: 1500ms}";
  r.cases[4].fault = "{kind: sensor_absent}";
  r.cases[4].detail = "<script>alert(1)</script>";
  std::string page = to_html(r);
  EXPECT_NE(page.find("<h2>nack_address by transfer <small>(3 cases)</small></h2>"), std::string::npos);
  EXPECT_NE(page.find("<h2>sda_stuck_low by time (s) <small>(1 cases)</small></h2>"), std::string::npos);
  EXPECT_NE(page.find("<h2>sensor_absent <small>(1 cases)</small></h2>"), std::string::npos);
  // Transfers 1, 2, 3 from the left edge to the right one; the time axis
  // names its single value.
  EXPECT_NE(page.find("<a href=\"cases/0.svg\"><rect x=\"70.0\""), std::string::npos);
  EXPECT_NE(page.find("<a href=\"cases/2.svg\"><rect x=\"1054.0\""), std::string::npos);
  // The fault was given as 1500ms, and the axis is in seconds.
  EXPECT_NE(page.find(">1.5</text>"), std::string::npos);
  for (std::size_t i = 0; i < r.cases.size(); ++i)
    EXPECT_NE(page.find("<a href=\"cases/" + std::to_string(i) + ".svg\"><rect"), std::string::npos) << i;
  // Wrong results are red, the correct case green.
  EXPECT_NE(page.find("fill=\"#e41a1c\"><title>#2 nack_address transfer=3: wrong result"), std::string::npos);
  EXPECT_NE(page.find("fill=\"#4daf4a\"><title>#1 "), std::string::npos);
  // The list of cases that are not correct links plots and serial logs.
  EXPECT_NE(page.find("<a href=\"cases/3-serial.txt\">serial log</a>"), std::string::npos);
  EXPECT_EQ(page.find("cases/1-serial.txt"), std::string::npos) << "a correct case is not listed";
  // Holds only while the page has no script element of its own; the next check shows that the
  // detail of case 4 is still there in escaped form.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("odd &lt;label&gt; &amp; &quot;quotes&quot;"), std::string::npos);
  EXPECT_NE(page.find("<title>Campaign startup &lt;&amp;&gt; &quot;nack&quot;</title>"), std::string::npos);
}

}  // namespace
}  // namespace kestrel::sim::campaign
