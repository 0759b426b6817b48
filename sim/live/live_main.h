// `kestrel-sim --live [PORT]`: serves the live page for one board until the
// user stops it (Ctrl-C or SIGTERM).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "sim/board/board.h"

namespace kestrel::sim::live {

constexpr int kDefaultPort = 8642;

// Returns the exit status: 0 after a stop by the user, 3 when the port cannot
// be served. `note` prints a line for the user.
int serve_live_page(const ElfImage& image, const BoardOptions& options, int port, std::optional<Cycles> time_limit,
                    const std::function<void(const std::string&)>& note);

}  // namespace kestrel::sim::live
