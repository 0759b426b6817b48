// What coverage needs to know about a firmware image before any run: its
// code range, where each source line's statements start, which
// instructions are conditional, and where each function begins. Read from
// the ELF file itself (its symbols and sections with libelf, its DWARF line
// table with libdw) and from our own Thumb decoder; nothing is rebuilt or
// instrumented.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::sim::coverage {

class CodeMapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A source position; `file` indexes CodeMap::files.
struct LineRef {
  std::uint32_t file;
  int line;
  bool operator==(const LineRef&) const = default;
  auto operator<=>(const LineRef&) const = default;
};

struct CodeMap {
  // The span of the executable sections: what coverage counts are kept for.
  std::uint32_t base = 0, size = 0;
  // Source files as the line table names them (absolute where the compiler
  // knew the folder), and whether each lies under `own_root`.
  std::vector<std::string> files;
  std::vector<bool> own;
  // The folder of the firmware's own sources: the common folder of the
  // compilation units built where the one holding `main` was built (the
  // C library, libgcc and the compiler's headers lie elsewhere).
  std::string own_root;

  // Where a debugger may stop for a line: the addresses of the line table's
  // statement rows (one address can start statements of several lines).
  struct Statement {
    std::uint32_t address;
    LineRef at;
  };
  std::vector<Statement> statements;  // by address
  // The rows of lines that have no statement row at all (code the optimiser
  // merged, such as a shared "return 8;"): where their code starts.
  std::vector<Statement> unmarked;
  // Instructions that may retire without effect: B<c>, CBZ, CBNZ and every
  // instruction an IT block guards, with the line whose code holds them.
  struct Branch {
    std::uint32_t address;
    LineRef at;
  };
  std::vector<Branch> branches;  // by address
  // Functions of the symbol table (one name per entry address), at the line
  // of their entry's statement.
  struct Function {
    std::string name;  // demangled
    std::uint32_t entry;
    LineRef at;
  };
  std::vector<Function> functions;

  // Throws CodeMapError naming the file and the problem: unreadable, not
  // an ARM ELF, or without a DWARF line table.
  static CodeMap of(const std::string& elf_path);
};

}  // namespace kestrel::sim::coverage
