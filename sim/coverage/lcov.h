// Coverage counts as an lcov tracefile (geninfo(1) describes the format):
// per source file its functions (FN/FNDA), branches (BRDA) and lines (DA).
//
// What the figures mean:
//   - A function's count is how often its entry instruction ran: a
//     breakpoint on its address (gdb's "break *f") stops that often.
//   - A line's count is the highest count among the addresses where a
//     debugger may stop for it (the line table's statement starts; inlined
//     code credits the inlined function's lines). For a line without a loop
//     of its own that is how often a breakpoint on it stops; for a line that
//     holds a loop (a "for" header, "while (!flag);") it counts iterations.
//     A line with no statement start at all (code the optimiser merged, such
//     as a shared "return 8;") takes the highest count among the starts of
//     its rows; a debugger cannot stop there (gdb moves such a breakpoint
//     to the next line), and where the line table gives it code shared with
//     other paths (an epilogue) its count includes theirs.
//   - Every B<c>, CBZ/CBNZ and instruction guarded by an IT block is a
//     two-way branch: 0 taken (the condition held), 1 not taken; "-" when
//     never reached. Blocks number a line's conditional instructions in
//     address order, so files of one image merge with `lcov -a`.
//   - Calls of delay loops the simulator skips count as executed. Time a
//     polling loop skips does not: its lines show the iterations that did
//     run. A branch to itself ("b .") is never executed (the simulator jumps
//     to the next event): it counts 0.
#pragma once

#include <string>

#include "sim/cpu/engine.h"
#include "sim/coverage/code_map.h"

namespace kestrel::sim::coverage {

struct TracefileOptions {
  std::string test_name;     // TN: (lcov keeps letters, digits and '_'; others become '_')
  bool all_sources = false;  // also the C library, libgcc and the compiler's headers
};

std::string lcov_tracefile(const CodeMap& map, const CoverageCounts& counts, const TracefileOptions& options = {});

}  // namespace kestrel::sim::coverage
