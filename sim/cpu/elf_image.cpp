/*
 * Reads a 32-bit little-endian ARM executable into memory and answers questions about its
 * contents. load() takes in the whole file, checks its identity, copies out the loadable segments,
 * then indexes the symbols twice, by name and by address. The lookups work on those copies alone,
 * so the file isn't read again for them. A damaged header or segment throws ElfError, while
 * missing symbols or source lines only leave the lookups with less to say.
 */
#include "sim/cpu/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/base/report.h"

namespace kestrel::sim {

namespace {

// Copies the struct out because its offset in the file need not be aligned for T. Offsets are
// 64-bit so that sums of the file's 32-bit fields cannot wrap past the bounds check: a 32-byte
// header at offset 80 of a 100-byte file gives 112 and throws.
template <typename T>
T read_struct(const std::vector<std::uint8_t>& data, std::uint64_t offset, const std::string& path,
              const char* what) {
  if (offset + sizeof(T) > data.size())
    throw ElfError(path + ": truncated ELF file (" + what + " lies past the end of the file)");
  T value;
  std::memcpy(&value, data.data() + offset, sizeof(T));
  return value;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot open firmware file");
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The size test comes first: it also covers the identification bytes indexed below.
  if (data.size() < EI_NIDENT || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0)
    throw ElfError(path + ": not an ELF file");
  if (data[EI_CLASS] != ELFCLASS32) throw ElfError(path + ": not a 32-bit ELF file (the firmware is for a Cortex-M3)");
  if (data[EI_DATA] != ELFDATA2LSB) throw ElfError(path + ": not a little-endian ELF file");
  auto eh = read_struct<Elf32_Ehdr>(data, 0, path, "the ELF header");
  if (eh.e_machine != EM_ARM) throw ElfError(path + ": not an ARM ELF file (machine " + std::to_string(eh.e_machine) + ")");
  if (eh.e_type != ET_EXEC) throw ElfError(path + ": not an executable (a relocatable object or library cannot run)");

  ElfImage image;
  image.path_ = path;
  // Bit 0 of the entry address marks Thumb state and is not part of the address.
  image.entry_ = eh.e_entry & ~1u;

  // The loop below strides by sizeof(Elf32_Phdr), so any other entry size would misread the table.
  if (eh.e_phentsize != sizeof(Elf32_Phdr) && eh.e_phnum != 0) throw ElfError(path + ": malformed program header table");
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto ph = read_struct<Elf32_Phdr>(data, std::uint64_t(eh.e_phoff) + i * sizeof(Elf32_Phdr), path,
                                      "a program header");
    // A segment with no bytes in the file, such as one holding only .bss, has nothing to copy.
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (std::uint64_t(ph.p_offset) + ph.p_filesz > data.size())
      throw ElfError(path + ": truncated ELF file (a loadable segment lies past the end of the file)");
    ElfSegment seg;
    // The physical address is where the bytes are stored: initialised data linked to run in SRAM
    // has its flash address here, from which startup code copies it.
    seg.load_address = ph.p_paddr;
    seg.bytes.assign(data.begin() + ph.p_offset, data.begin() + ph.p_offset + ph.p_filesz);
    image.segments_.push_back(std::move(seg));
  }
  if (image.segments_.empty()) throw ElfError(path + ": the ELF file has nothing to load");

  // Symbols are optional (a stripped image still runs), but read them when present.
  if (eh.e_shnum != 0 && eh.e_shentsize == sizeof(Elf32_Shdr)) {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      auto sh = read_struct<Elf32_Shdr>(data, std::uint64_t(eh.e_shoff) + i * sizeof(Elf32_Shdr), path,
                                        "a section header");
      if (sh.sh_type != SHT_SYMTAB) continue;
      // For a symbol table, sh_link is the section index of its string table.
      if (sh.sh_link >= eh.e_shnum) throw ElfError(path + ": malformed symbol table");
      auto strtab = read_struct<Elf32_Shdr>(data, std::uint64_t(eh.e_shoff) + sh.sh_link * sizeof(Elf32_Shdr), path,
                                            "the string table header");
      if (std::uint64_t(strtab.sh_offset) + strtab.sh_size > data.size())
        throw ElfError(path + ": truncated ELF file (the string table lies past the end of the file)");
      // A partial entry at the end of the table is left out.
      for (std::uint64_t off = sh.sh_offset; off + sizeof(Elf32_Sym) <= std::uint64_t(sh.sh_offset) + sh.sh_size;
           off += sizeof(Elf32_Sym)) {
        auto sym = read_struct<Elf32_Sym>(data, off, path, "a symbol");
        unsigned type = ELF32_ST_TYPE(sym.st_info);
        // Functions, objects, and linker-script symbols such as __stack_top (no type).
        bool wanted = type == STT_FUNC || type == STT_OBJECT ||
                      (type == STT_NOTYPE && ELF32_ST_BIND(sym.st_info) != STB_LOCAL && sym.st_shndx != SHN_UNDEF);
        if (!wanted || sym.st_name >= strtab.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(data.data() + strtab.sh_offset + sym.st_name);
        // Bounds the name by its table, so a missing terminator cannot carry the read beyond it.
        std::size_t max_len = strtab.sh_size - sym.st_name;
        // Bit 0 of a function's address marks Thumb code; data keeps its exact address.
        std::uint32_t address = type == STT_FUNC ? sym.st_value & ~1u : sym.st_value;
        ElfSymbol s{std::string(name, strnlen(name, max_len)), address, sym.st_size, type == STT_FUNC};
        // Names starting with '$' are ARM mapping symbols ($t, $d), which mark code and data
        // ranges rather than name anything.
        if (s.name.empty() || s.name[0] == '$') continue;
        // A global definition wins over a local one of the same name.
        if (ELF32_ST_BIND(sym.st_info) != STB_LOCAL || !image.by_name_.count(s.name)) image.by_name_[s.name] = s;
        // Done even when the name went to a global symbol, since describe() looks up by address.
        image.by_address_.emplace(s.address, s);
      }
    }
  }
  auto lines = std::make_shared<SourceLines>(path);
  if (lines->available()) image.lines_ = std::move(lines);
  return image;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string& name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t ElfImage::address_of(const std::string& name) const {
  auto s = symbol(name);
  if (!s) throw ElfError(path_ + ": no symbol '" + name + "' in the image");
  return s->address;
}

// Goes through the name index, so functions sharing a name yield one entry.
std::vector<ElfSymbol> ElfImage::functions() const {
  std::vector<ElfSymbol> out;
  for (const auto& [name, sym] : by_name_)
    if (sym.function) out.push_back(sym);
  return out;
}

// The result may be shorter than asked, as it stops at the end of the segment holding the address:
// 8 bytes wanted at offset 12 of a 16-byte segment give 4. An address in no segment gives an empty
// vector.
std::vector<std::uint8_t> ElfImage::bytes_at(std::uint32_t address, std::uint32_t size) const {
  for (const auto& seg : segments_) {
    if (address < seg.load_address || address - seg.load_address >= seg.bytes.size()) continue;
    std::size_t from = address - seg.load_address;
    std::size_t n = std::min<std::size_t>(size, seg.bytes.size() - from);
    return {seg.bytes.begin() + from, seg.bytes.begin() + from + n};
  }
  return {};
}

std::string ElfImage::describe(std::uint32_t address) const {
  // upper_bound finds the first symbol above the address, so one step back is the nearest at or
  // below it.
  auto it = by_address_.upper_bound(address);
  while (it != by_address_.begin()) {
    --it;
    const ElfSymbol& s = it->second;
    if (address < s.address) continue;
    std::uint32_t off = address - s.address;
    // A symbol of size 0, such as a linker-script label, matches its own address only. With size
    // 0x20 at 0x08000100, address 0x08000104 gives the name plus offset 4, and 0x08000120 gives
    // "?".
    if (off < std::max<std::uint32_t>(s.size, 1)) return off ? s.name + "+" + hex(off, 1) : s.name;
    break;
  }
  return "?";
}

}  // namespace kestrel::sim
