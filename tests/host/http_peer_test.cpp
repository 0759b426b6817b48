// The first bytes of a connection to one of our TCP ports: an HTTP request
// (a web page's, through the browser) is told from gdb's packets and from a
// serial host's bytes, as early as the bytes allow.
#include <gtest/gtest.h>

#include <string>

#include "sim/host/http_peer.h"

namespace kestrel::sim::host {
namespace {

struct Row {
  const char* what;
  std::string bytes;
  FirstBytes judged;
};

TEST(HttpPeer, FirstBytesAreJudgedAsSoonAsTheyCanBe) {
  const Row rows[] = {
      // What a browser sends: decided by the method alone.
      {"GET", "GET ", FirstBytes::Http},
      {"no-cors POST with packets in its body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:3333\r\n\r\n$M20000000,4:efbeadde#00", FirstBytes::Http},
      {"preflight", "OPTIONS * HTTP/1.1\r\n", FirstBytes::Http},
      {"HEAD", "HEAD /x", FirstBytes::Http},
      {"half a method", "POS", FirstBytes::Undecided},
      {"nothing yet", "", FirstBytes::Undecided},
      // Any other method: the whole request line.
      {"another method, LF", "BREW /pot HTTP/1.0\n", FirstBytes::Http},
      {"another method, CRLF", "get / HTTP/1.1\r\n", FirstBytes::Http},
      {"request line without its end yet", "BREW /pot HTTP/1.1", FirstBytes::Undecided},
      {"target still arriving", "BREW /po", FirstBytes::Undecided},
      {"HTTP/2 is no request line here", "BREW /pot HTTP/2\r\n", FirstBytes::Other},
      {"a third word", "hello world again\r", FirstBytes::Other},
      {"a line without a target", "hello\r\n", FirstBytes::Other},
      // gdb and serial hosts.
      {"gdb's first packet", "+$qSupported:multiprocess+;swbreak+#c9", FirstBytes::Other},
      {"gdb's register read", "$g#67", FirstBytes::Other},
      {"gdb's interrupt", "\x03", FirstBytes::Other},
      {"an XMODEM start", "\x01\x01\xfe", FirstBytes::Other},
      {"a flood of one letter", std::string(kMaxMethod + 1, 'U'), FirstBytes::Other},
      {"a first line past the limit", "A " + std::string(kMaxRequestLine, 'x'), FirstBytes::Other},
  };
  for (const Row& row : rows) EXPECT_EQ(judge_first_bytes(row.bytes), row.judged) << row.what;
}

}  // namespace
}  // namespace kestrel::sim::host
