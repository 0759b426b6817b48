// The campaign as a page for people (kestrel-campaign --html DIR): the class
// counts, then one chart per fault kind with the fault's parameter (its bus
// transfer, or its time) across and one coloured cell per case, and the cases
// that are not correct in a list; every case links to its plot and its serial
// log, which each case writes as it runs (cases/<index>.svg and
// cases/<index>-serial.txt), named by case index so that the shards of a
// campaign can share one folder and a merge links them all.
#pragma once

#include <string>

#include "sim/board/board.h"
#include "sim/campaign/campaign.h"
#include "sim/campaign/report.h"

namespace kestrel::sim::campaign {

// The folder of the case files, made if missing; throws OutputFileError
// naming --html when it cannot be made or written.
void prepare_html_dir(const std::string& dir);
// A case's plot and serial log from its board at the end of its run; `plot`
// holds its series.
void write_case_files(const std::string& dir, std::size_t index, Board& board, const std::string& plot_svg);
std::string case_plot_path(std::size_t index);    // relative to the page: "cases/12.svg"
std::string case_serial_path(std::size_t index);  // "cases/12-serial.txt"

std::string to_html(const CampaignReport& r);
// Writes DIR/index.html, whole or not at all.
void write_html(const CampaignReport& r, const std::string& dir);

}  // namespace kestrel::sim::campaign
