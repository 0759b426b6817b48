// Campaign results: one row per case, and the reports made of them (JSON,
// JUnit XML, a text table). A report holds nothing that depends on the host
// (no host times, paths or shard layout of its cases), so the merge of the
// shards of a campaign is byte for byte the report of one unsharded run.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/campaign/campaign.h"
#include "sim/campaign/classify.h"

namespace kestrel::sim::campaign {

struct CaseResult {
  std::size_t index = 0;
  std::string label;
  std::string fault;  // flow YAML, empty for none
  Class cls = Class::Correct;
  std::string detail;
  std::string ended;       // how the run ended: "time limit", "main returned", "fault", ...
  double ended_at_s = 0;   // board seconds
  std::optional<Attitude> angles;  // the last fresh angles, if any
  Attitude truth;
};

CaseResult make_result(const Case& c, const Observation& o, const Expectation& e);

struct CampaignReport {
  std::string campaign;
  std::string campaign_digest;
  std::string firmware_digest;
  double time_per_case_s = 0;
  std::size_t cases_total = 0;
  std::optional<Shard> shard;     // set in the report of one shard
  std::vector<CaseResult> cases;  // in index order

  std::array<std::size_t, kClasses> counts() const;
};

std::string to_json(const CampaignReport& r);
// Throws CampaignError naming `origin` for text that is not such a report.
CampaignReport report_from_json(const std::string& text, const std::string& origin);
std::string to_junit(const CampaignReport& r);
// Class counts, then every case that is not correct, worst classes first.
std::string to_table(const CampaignReport& r);
// The class counts and the worst cases, for a glance at the end of a run.
std::string summary(const CampaignReport& r, std::size_t max_listed = 12);

// Joins the reports of the shards of one campaign run on one firmware. The
// cases must not overlap and must together be the whole campaign;
// CampaignError says what is wrong otherwise.
CampaignReport merge(const std::vector<CampaignReport>& parts);

}  // namespace kestrel::sim::campaign
