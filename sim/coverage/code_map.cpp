#include "sim/coverage/code_map.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "sim/cpu/armv7m/insn.h"

namespace kestrel::sim::coverage {

namespace {

namespace fs = std::filesystem;

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// The executable sections' bytes, by address.
struct CodeSection {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

struct Symbol {
  std::string name;
  std::uint32_t address, size;
  int rank;  // which of several names at one address a reader knows: global, local, weak
};

// Thumb code runs from a "$t" mapping symbol to the next "$d" (a literal
// pool, a table) or the section's end, as the ARM ELF ABI marks them.
struct Mapping {
  std::uint32_t address;
  bool code;
};

struct ElfFacts {
  std::vector<CodeSection> sections;
  std::vector<Symbol> functions;
  std::vector<Mapping> mappings;
};

ElfFacts read_elf(Elf* elf, const std::string& path) {
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(elf, &ehdr) || ehdr.e_ident[EI_CLASS] != ELFCLASS32 || ehdr.e_machine != EM_ARM)
    throw CodeMapError(path + ": not a 32-bit ARM ELF file");
  ElfFacts facts;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) continue;
    if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR) && (sh.sh_flags & SHF_ALLOC) && sh.sh_size) {
      CodeSection s{std::uint32_t(sh.sh_addr), std::vector<std::uint8_t>(sh.sh_size)};
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (!data || data->d_size != sh.sh_size) throw CodeMapError(path + ": cannot read an executable section");
      std::copy_n(static_cast<const std::uint8_t*>(data->d_buf), sh.sh_size, s.bytes.begin());
      facts.sections.push_back(std::move(s));
    }
    if (sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    std::size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
    for (std::size_t i = 0; data && i < n; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, int(i), &sym)) continue;
      const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
      if (!name || !*name) continue;
      std::string text = name;
      if (text == "$t" || text.starts_with("$t.") || text == "$d" || text.starts_with("$d.")) {
        facts.mappings.push_back({std::uint32_t(sym.st_value), text[1] == 't'});
        continue;
      }
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
      int bind = GELF_ST_BIND(sym.st_info);
      int rank = bind == STB_GLOBAL ? 0 : bind == STB_LOCAL ? 1 : 2;
      facts.functions.push_back({text, std::uint32_t(sym.st_value & ~1u), std::uint32_t(sym.st_size), rank});
    }
  }
  if (facts.sections.empty()) throw CodeMapError(path + ": no executable section");
  std::sort(facts.mappings.begin(), facts.mappings.end(),
            [](const Mapping& a, const Mapping& b) { return a.address < b.address; });
  return facts;
}

// One row of the line table.
struct Row {
  std::uint32_t address;
  LineRef at;
  bool statement;
  bool end_sequence;
};

struct Files {
  std::vector<std::string>& names;
  std::map<std::string, std::uint32_t> index;
  std::uint32_t of(const std::string& name) {
    auto [it, added] = index.emplace(name, std::uint32_t(names.size()));
    if (added) names.push_back(name);
    return it->second;
  }
};

std::string absolute(const char* name, const char* comp_dir) {
  fs::path p(name ? name : "");
  if (p.is_relative() && comp_dir) p = fs::path(comp_dir) / p;
  return p.lexically_normal().string();
}

// The longest common folder of `paths`.
std::string common_folder(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  fs::path common = fs::path(paths[0]).parent_path();
  for (const std::string& p : paths) {
    fs::path folder = fs::path(p).parent_path();
    fs::path shared;
    auto a = common.begin(), b = folder.begin();
    for (; a != common.end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common.string();
}

bool under(const std::string& file, const std::string& root) {
  if (root.empty()) return false;
  fs::path f(file), r(root);
  auto a = r.begin(), b = f.begin();
  for (; a != r.end(); ++a, ++b)
    if (b == f.end() || *a != *b) return false;
  return true;
}

// The line table of every compilation unit, and the firmware's own source folder.
std::vector<Row> read_lines(Dwarf* dw, std::uint32_t main_entry, Files& files, std::string& own_root) {
  std::vector<Row> rows;
  std::vector<std::pair<std::string, std::string>> units;  // comp_dir, source
  std::string main_dir;
  Dwarf_Off offset = 0, next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(dw, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dw, offset + header, &cu)) {
      Dwarf_Attribute attr;
      const char* comp_dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
      units.emplace_back(comp_dir ? comp_dir : "", absolute(dwarf_diename(&cu), comp_dir));
      Dwarf_Lines* lines = nullptr;
      std::size_t n = 0;
      if (dwarf_getsrclines(&cu, &lines, &n) == 0) {
        for (std::size_t i = 0; i < n; ++i) {
          Dwarf_Line* l = dwarf_onesrcline(lines, i);
          Dwarf_Addr address = 0;
          int line = 0;
          bool statement = false, end = false;
          if (dwarf_lineaddr(l, &address) != 0 || dwarf_lineno(l, &line) != 0) continue;
          dwarf_linebeginstatement(l, &statement);
          dwarf_lineendsequence(l, &end);
          const char* file = dwarf_linesrc(l, nullptr, nullptr);
          rows.push_back({std::uint32_t(address), {files.of(absolute(file, comp_dir)), line}, statement, end});
        }
      }
    }
    offset = next;
  }
  Dwarf_Die main_cu;
  if (dwarf_addrdie(dw, main_entry, &main_cu)) {
    Dwarf_Attribute attr;
    const char* dir = dwarf_formstring(dwarf_attr(&main_cu, DW_AT_comp_dir, &attr));
    main_dir = dir ? dir : "";
    std::vector<std::string> sources;
    for (const auto& [comp_dir, source] : units)
      if (comp_dir == main_dir) sources.push_back(source);
    own_root = common_folder(sources);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.address < b.address; });
  return rows;
}

}  // namespace

CodeMap CodeMap::of(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CodeMapError(path + ": cannot open");
  std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { ::close(*f); });
  elf_version(EV_CURRENT);
  std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw CodeMapError(path + ": not an ELF file");
  ElfFacts facts = read_elf(elf.get(), path);
  std::unique_ptr<Dwarf, int (*)(Dwarf*)> dw(dwarf_begin_elf(elf.get(), DWARF_C_READ, nullptr), dwarf_end);
  if (!dw) throw CodeMapError(path + ": no DWARF debug information (build with -g)");

  CodeMap map;
  std::uint32_t lo = UINT32_MAX, hi = 0;
  for (const CodeSection& s : facts.sections) {
    lo = std::min(lo, s.address);
    hi = std::max<std::uint32_t>(hi, s.address + std::uint32_t(s.bytes.size()));
  }
  map.base = lo & ~1u;
  map.size = (hi - map.base + 1) & ~1u;

  std::uint32_t main_entry = 0;
  for (const Symbol& f : facts.functions)
    if (f.name == "main") main_entry = f.address;
  Files files{map.files, {}};
  std::vector<Row> rows = read_lines(dw.get(), main_entry, files, map.own_root);
  if (rows.empty()) throw CodeMapError(path + ": no DWARF line table (build with -g)");
  for (const std::string& f : map.files) map.own.push_back(under(f, map.own_root));
  auto in_code = [&](std::uint32_t a) { return a - map.base < map.size; };

  // Line 0 marks code that belongs to no line (the compiler's own).
  std::set<LineRef> marked;
  for (const Row& r : rows)
    if (r.statement && !r.end_sequence && r.at.line > 0 && in_code(r.address)) {
      map.statements.push_back({r.address, r.at});
      marked.insert(r.at);
    }
  for (const Row& r : rows)
    if (!r.statement && !r.end_sequence && r.at.line > 0 && in_code(r.address) && !marked.count(r.at))
      map.unmarked.push_back({r.address, r.at});

  // The row describing an instruction: the last one at or before it (the
  // last of several at one address), unless a sequence ended in between.
  auto row_of = [&](std::uint32_t a) -> const Row* {
    auto it = std::upper_bound(rows.begin(), rows.end(), a, [](std::uint32_t v, const Row& r) { return v < r.address; });
    if (it == rows.begin()) return nullptr;
    --it;
    return it->end_sequence || it->at.line <= 0 ? nullptr : &*it;
  };

  // Decode the Thumb code, IT blocks included.
  for (const CodeSection& s : facts.sections) {
    std::uint32_t end = s.address + std::uint32_t(s.bytes.size());
    auto halfword = [&](std::uint32_t a) -> std::uint16_t {
      std::uint32_t k = a - s.address;
      return k + 1 < s.bytes.size() ? std::uint16_t(s.bytes[k] | s.bytes[k + 1] << 8) : 0;
    };
    // Mapping symbols inside this section, as (start, end) code spans.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (std::size_t i = 0; i < facts.mappings.size(); ++i) {
      const Mapping& m = facts.mappings[i];
      if (!m.code || m.address < s.address || m.address >= end) continue;
      std::uint32_t stop = i + 1 < facts.mappings.size() ? std::min(end, facts.mappings[i + 1].address) : end;
      spans.emplace_back(m.address & ~1u, stop);
    }
    for (auto [a, stop] : spans) {
      unsigned guarded = 0;
      while (a + 2 <= stop) {
        std::uint16_t hw1 = halfword(a);
        armv7m::Insn insn = armv7m::decode(a, hw1, armv7m::is_32bit(hw1) ? halfword(a + 2) : 0);
        bool conditional = guarded > 0 || insn.op == armv7m::Op::Cbz || insn.op == armv7m::Op::Cbnz ||
                           (insn.op == armv7m::Op::B && insn.cond != 14);
        if (guarded > 0) --guarded;
        if (insn.op == armv7m::Op::It) {
          unsigned mask = insn.imm & 0xF;  // ITSTATE's low nibble; its lowest set bit ends the block
          guarded = mask ? 4 - unsigned(__builtin_ctz(mask)) : 0;
        }
        if (conditional)
          if (const Row* r = row_of(a)) map.branches.push_back({a, r->at});
        a += insn.size ? insn.size : 2;
      }
    }
  }
  std::sort(map.branches.begin(), map.branches.end(),
            [](const Branch& x, const Branch& y) { return x.address < y.address; });

  // One function per entry address, named as a reader knows it.
  std::sort(facts.functions.begin(), facts.functions.end(), [](const Symbol& x, const Symbol& y) {
    return std::tie(x.address, x.rank, x.name) < std::tie(y.address, y.rank, y.name);
  });
  for (std::size_t i = 0; i < facts.functions.size(); ++i) {
    const Symbol& f = facts.functions[i];
    if (i > 0 && facts.functions[i - 1].address == f.address) continue;
    if (!in_code(f.address)) continue;
    auto it = std::lower_bound(map.statements.begin(), map.statements.end(), f.address,
                               [](const Statement& s, std::uint32_t v) { return s.address < v; });
    const Row* r = row_of(f.address);
    LineRef at = it != map.statements.end() && it->address == f.address ? it->at : r ? r->at : LineRef{0, 0};
    if (at.line <= 0) continue;  // no source known (hand-written code without line information)
    map.functions.push_back({demangle(f.name), f.address, at});
  }
  return map;
}

}  // namespace kestrel::sim::coverage
