/*
 * Looks up the file, line and function of a code address through one libdw session, opened by the
 * constructor and kept until destruction. If opening fails, the handle stays null and at() answers
 * nothing.
 */
#include "sim/cpu/source_lines.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <dwarf.h>

namespace kestrel::sim {

std::string SourcePosition::str() const {
  std::string s = file + ":" + std::to_string(line);
  if (!function.empty()) s += " in " + function;
  return s;
}

SourceLines::SourceLines(const std::string& elf_path) {
  fd_ = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  dwarf_ = dwarf_begin(fd_, DWARF_C_READ);
}

SourceLines::~SourceLines() {
  // The libdw session was opened over fd_, so it ends before the descriptor is closed.
  if (dwarf_) dwarf_end(dwarf_);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<SourcePosition> SourceLines::at(std::uint32_t address) const {
  if (!dwarf_) return std::nullopt;
  Dwarf_Die cu;
  if (!dwarf_addrdie(dwarf_, address, &cu)) return std::nullopt;
  Dwarf_Line* line = dwarf_getsrc_die(&cu, address);
  if (!line) return std::nullopt;
  SourcePosition p;
  const char* file = dwarf_linesrc(line, nullptr, nullptr);
  if (!file || dwarf_lineno(line, &p.line) != 0) return std::nullopt;
  p.file = file;
  // The innermost scope that names a function.
  Dwarf_Die* scopes = nullptr;
  // libdw lists the scopes innermost first. If it finds none or fails, n is not positive, the loop
  // is skipped and the position is returned without a function.
  int n = dwarf_getscopes(&cu, address, &scopes);
  for (int i = 0; i < n; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
    Dwarf_Attribute attr;
    Dwarf_Die origin;
    Dwarf_Die* named = &scopes[i];
    // An inlined instance may have no name of its own; its abstract origin does.
    if (!dwarf_diename(named) && dwarf_attr_integrate(named, DW_AT_abstract_origin, &attr) &&
        dwarf_formref_die(&attr, &origin))
      named = &origin;
    if (const char* name = dwarf_diename(named)) {
      p.function = name;
      break;
    }
  }
  std::free(scopes);
  return p;
}

}  // namespace kestrel::sim
