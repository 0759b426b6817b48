/*
 * Runs the same Thumb code on two CPUs, one made by a factory and a reference one, and reports the
 * first place where they part. Each side has its own copy of every memory window, so one side's
 * stores can't hide the other's. Code, data and registers go in through calls that change both
 * sides alike; a step then advances both and compares outcome, registers and writable memory.
 * After a divergence, the reference side can be copied over ours so that the run goes on from
 * equal states.
 */
#include "tools/lockstep/lockstep.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>

namespace kestrel::lockstep {

struct Lockstep::Bytes {
  Window window;
  std::uint8_t* data = nullptr;

  explicit Bytes(const Window& w) : window(w) {
    data = new (std::align_val_t(4096)) std::uint8_t[w.size]();
  }
  // Hands over the pointer, not the bytes, so addresses already put in the CPU maps stay valid
  // when the elements are moved. The emptied source then deletes null, which does nothing.
  Bytes(Bytes&& o) noexcept : window(o.window), data(o.data) { o.data = nullptr; }
  Bytes(const Bytes&) = delete;
  ~Bytes() { ::operator delete[](data, std::align_val_t(4096)); }
  bool contains(std::uint32_t address, std::size_t size) const {
    // The first test keeps the unsigned subtraction from wrapping. With base 0x20000000 and size
    // 0x2000, two bytes at 0x20001ffe fit (0x1ffe + 2 = 0x2000) but four don't.
    return address >= window.base && address - window.base + size <= window.size;
  }
};

namespace {

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

std::string to_string(sim::FaultKind kind) {
  switch (kind) {
    case sim::FaultKind::UndefinedInstruction: return "UsageFault UNDEFINSTR";
    case sim::FaultKind::NoCoprocessor: return "UsageFault NOCP";
    case sim::FaultKind::InvalidState: return "UsageFault INVSTATE";
    case sim::FaultKind::Unaligned: return "UsageFault UNALIGNED";
    case sim::FaultKind::DivideByZero: return "UsageFault DIVBYZERO";
    case sim::FaultKind::DataBusError: return "BusFault PRECISERR";
    case sim::FaultKind::FetchBusError: return "BusFault IBUSERR";
  }
  return "fault";
}

std::string to_string(const StepOutcome& o) {
  switch (o.kind) {
    case StepOutcome::Executed: return "executed";
    case StepOutcome::Fault: return to_string(o.fault);
    case StepOutcome::SupervisorCall: return "SVC";
    case StepOutcome::Breakpoint: return "BKPT";
    case StepOutcome::Other: return o.detail;
  }
  return "?";
}

std::string to_string(const CpuState& s) {
  static const char* const names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                        "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  std::ostringstream out;
  for (unsigned n = 0; n < 16; ++n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%-3s %08x", names[n], s.r[n]);
    out << buf << (n % 8 == 7 ? "\n" : "  ");
  }
  out << "flags " << ((s.apsr >> 31) & 1 ? 'N' : 'n') << ((s.apsr >> 30) & 1 ? 'Z' : 'z')
      << ((s.apsr >> 29) & 1 ? 'C' : 'c') << ((s.apsr >> 28) & 1 ? 'V' : 'v') << ((s.apsr >> 27) & 1 ? 'Q' : 'q');
  char it[16];
  std::snprintf(it, sizeof it, "  IT %02x", s.itstate);
  out << it;
  return out.str();
}

// Compares the stored states again, field by field, to name what differs. The flags test covers
// the whole APSR word, while the dumps show just N, Z, C, V and Q, in upper case when set.
std::string Divergence::report() const {
  std::ostringstream out;
  out << "divergence at " << hex32(pc) << ":\n" << instruction << "\nbefore:\n" << to_string(before) << "\n";
  out << ours_name << " (" << to_string(ours_outcome) << "):\n" << to_string(ours) << "\n";
  out << reference_name << " (" << to_string(reference_outcome) << "):\n" << to_string(reference) << "\n";
  std::vector<std::string> diffs;
  for (unsigned n = 0; n < 16; ++n)
    if (ours.r[n] != reference.r[n]) diffs.push_back(std::string(1, 'r').append(std::to_string(n)));
  if (ours.apsr != reference.apsr) diffs.push_back("flags");
  if (ours.itstate != reference.itstate) diffs.push_back("IT");
  if (outcome_differs()) diffs.push_back("outcome");
  for (std::uint32_t a : memory) {
    std::string m = "mem[";  // built piecewise: GCC 12 misreads "..." + std::string + "..." (-Wrestrict)
    m += hex32(a);
    m += ']';
    diffs.push_back(m);
  }
  out << "differs in:";
  for (const std::string& d : diffs) out << ' ' << d;
  out << '\n';
  return out.str();
}

Lockstep::Lockstep(const std::vector<Window>& windows, const CpuFactory& ours) : windows_(windows) {
  std::vector<MappedWindow> ours_map, ref_map;
  for (const Window& w : windows) {
    // Zero has to be refused separately, since 0 % 4096 is 0 and would pass as whole pages.
    if (w.base % 4096 || w.size % 4096 || w.size == 0)
      throw std::invalid_argument("lockstep windows must be whole 4 KiB pages: " + hex32(w.base));
    ours_mem_.emplace_back(w);
    ref_mem_.emplace_back(w);
    ours_map.push_back({w, ours_mem_.back().data});
    ref_map.push_back({w, ref_mem_.back().data});
  }
  reference_ = std::make_unique<ReferenceCpu>(ref_map);
  ours_ = ours(ours_map);
}

Lockstep::~Lockstep() = default;

// The whole range must lie in one window; one that straddles two is not found, even if they are
// adjacent. Null means no match.
const Lockstep::Bytes* Lockstep::find(std::uint32_t address, std::size_t size) const {
  for (const Bytes& b : ours_mem_)
    if (b.contains(address, size)) return &b;
  return nullptr;
}

// Index i names the same window in both memories, because the constructor fills them in step. For
// executable windows the CPUs are told after the bytes are in place, so that neither goes on
// running what it held for the old code.
void Lockstep::write(std::uint32_t address, const void* data, std::size_t size) {
  for (std::size_t i = 0; i < ours_mem_.size(); ++i) {
    if (!ours_mem_[i].contains(address, size)) continue;
    std::uint32_t offset = address - ours_mem_[i].window.base;
    std::memcpy(ours_mem_[i].data + offset, data, size);
    std::memcpy(ref_mem_[i].data + offset, data, size);
    if (ours_mem_[i].window.executable) {
      ours_->code_changed(address, std::uint32_t(size));
      reference_->code_changed(address, std::uint32_t(size));
    }
    return;
  }
  throw std::out_of_range("lockstep write outside the windows at " + hex32(address));
}

// Points into our copy alone, so a store through it is not seen by the reference.
std::uint8_t* Lockstep::ours_bytes(std::uint32_t address) {
  const Bytes* b = find(address, 1);
  if (!b) throw std::out_of_range("no window at " + hex32(address));
  return b->data + (address - b->window.base);
}

void Lockstep::set_state(const CpuState& s) {
  ours_->set_state(s);
  reference_->set_state(s);
}

// Both monitors are cleared together; otherwise a later STREX could succeed on one side and fail
// on the other.
void Lockstep::clear_exclusive() {
  ours_->clear_exclusive();
  reference_->clear_exclusive();
}

std::string Lockstep::disassemble(std::uint32_t address, unsigned count) const {
  std::ostringstream out;
  for (unsigned i = 0; i < count; ++i) {
    const Bytes* b = find(address, 2);
    if (!b) break;
    std::size_t available = b->window.size - (address - b->window.base);
    const std::uint8_t* p = b->data + (address - b->window.base);
    Disassembler::Line line = disassembler_.one(p, available, address);
    char head[48];
    // Where the disassembler gives no size, the first halfword decides: top five bits of 0x1D or
    // more mark a 32-bit encoding. A high byte of 0xF3 gives 0x1E, so 4 bytes; 0xBF gives 0x17, so
    // 2. The size is never zero, so the loop moves on.
    std::size_t size = line.size ? line.size : ((p[1] >> 3) >= 0x1D && available >= 4 ? 4 : 2);
    if (size == 4)
      std::snprintf(head, sizeof head, "  %08x: %02x%02x %02x%02x  ", address, p[1], p[0], p[3], p[2]);
    else
      std::snprintf(head, sizeof head, "  %08x: %02x%02x       ", address, p[1], p[0]);
    out << (i ? "\n" : "") << head << line.text;
    address += std::uint32_t(size);
  }
  return out.str();
}

// Expects both sides to start equal, as the "before" state is read from ours alone. Returns
// nothing when they still agree afterwards.
std::optional<Divergence> Lockstep::step() {
  CpuState before = ours_->state();
  StepOutcome o1 = ours_->step();
  StepOutcome o2 = reference_->step();
  CpuState s1 = ours_->state();
  last_outcome_ = o1;
  CpuState s2 = reference_->state();
  bool same = o1.same_as(o2) && s1 == s2;
  std::vector<std::uint32_t> memory;
  for (std::size_t i = 0; i < ours_mem_.size(); ++i) {
    const Window& w = ours_mem_[i].window;
    // Windows that aren't writable are not compared. The memcmp spares the byte scan for equal
    // windows, and the scan stops at eight addresses over all windows together.
    if (!w.writable || std::memcmp(ours_mem_[i].data, ref_mem_[i].data, w.size) == 0) continue;
    for (std::uint32_t off = 0; off < w.size && memory.size() < 8; ++off)
      if (ours_mem_[i].data[off] != ref_mem_[i].data[off]) memory.push_back(w.base + off);
  }
  if (same && memory.empty()) return std::nullopt;
  Divergence d;
  d.pc = before.r[15];
  // An IT block ran as one step: show it whole.
  bool it_block = before.itstate != 0 || (ours_bytes(d.pc)[1] == 0xBF && (ours_bytes(d.pc)[0] & 0xF));
  d.instruction = disassemble(d.pc, it_block ? 5 : 1);
  d.before = before;
  d.ours = s1;
  d.reference = s2;
  d.ours_outcome = o1;
  d.reference_outcome = o2;
  d.memory = std::move(memory);
  d.ours_name = ours_->name();
  d.reference_name = reference_->name();
  return d;
}

// Makes the reference the truth: its writable memory and registers replace ours.
void Lockstep::resync() {
  for (std::size_t i = 0; i < ours_mem_.size(); ++i)
    if (ours_mem_[i].window.writable) std::memcpy(ours_mem_[i].data, ref_mem_[i].data, ours_mem_[i].window.size);
  ours_->set_state(reference_->state());
}

}  // namespace kestrel::lockstep
