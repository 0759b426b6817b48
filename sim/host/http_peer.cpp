#include "sim/host/http_peer.h"

namespace kestrel::sim::host {
namespace {

// The methods of RFC 9110 and PATCH: a browser sends only these.
constexpr std::string_view kMethods[] = {"GET ",     "HEAD ",    "POST ",  "PUT ",  "DELETE ",
                                         "CONNECT ", "OPTIONS ", "TRACE ", "PATCH "};

// The characters of the methods in use (IANA's registry: letters and '-').
// RFC 9110 allows more punctuation in a token, but taking '$', '+' and '#'
// for a method's would hold gdb's packets ("$g#67") back as a possible
// request line.
bool token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

// A request target: printable characters other than space.
bool target_char(unsigned char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

FirstBytes judge_first_bytes(std::string_view bytes) {
  for (std::string_view m : kMethods)
    if (bytes.starts_with(m)) return FirstBytes::Http;
  // Any method: TOKEN SP TARGET SP HTTP/1.x CR|LF.
  std::size_t i = 0, n = bytes.size();
  auto undecided = [&] { return n >= kMaxRequestLine ? FirstBytes::Other : FirstBytes::Undecided; };
  while (i < n && i <= kMaxMethod && token_char(static_cast<unsigned char>(bytes[i]))) ++i;
  if (i > kMaxMethod) return FirstBytes::Other;
  if (i == n) return undecided();
  if (i == 0 || bytes[i] != ' ') return FirstBytes::Other;
  std::size_t target = ++i;
  while (i < n && target_char(static_cast<unsigned char>(bytes[i]))) ++i;
  if (i == n) return undecided();
  if (i == target || bytes[i] != ' ') return FirstBytes::Other;
  ++i;
  constexpr std::string_view kVersion = "HTTP/1.";
  std::string_view rest = bytes.substr(i);
  if (rest.size() <= kVersion.size()) return kVersion.starts_with(rest) ? undecided() : FirstBytes::Other;
  if (!rest.starts_with(kVersion) || rest[kVersion.size()] < '0' || rest[kVersion.size()] > '9')
    return FirstBytes::Other;
  if (rest.size() == kVersion.size() + 1) return undecided();
  char end = rest[kVersion.size() + 1];
  return end == '\r' || end == '\n' ? FirstBytes::Http : FirstBytes::Other;
}

}  // namespace kestrel::sim::host
