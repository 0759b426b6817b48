// Our TCP ports (the gdb stub, the serial line) listen on 127.0.0.1, and a
// web page can still reach them: a browser sends a page's "no-cors" POST to
// any local port, and its body is bytes the page chose. The gdb stub would
// take the packets in such a body (memory writes, monitor commands) as gdb's,
// and the serial line would pass them to the firmware. Neither protocol ever
// begins with an HTTP request line, so a connection that does is turned away
// before any of its bytes are used, as other debug servers do.
//
// A request line is TOKEN SP TARGET SP "HTTP/1." DIGIT, then CR or LF
// (RFC 9112, 3). A connection is judged on its first bytes: at once for the
// methods a browser sends ("GET ", "POST ", "OPTIONS " ...), and otherwise as
// soon as they can no longer grow into such a line. gdb's first byte ('+',
// '$' or 0x03) decides at once. A serial host's first line is held back
// while it could still be a request line ("hello" until the next character);
// a peer that closes while undecided sent no request.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel::sim::host {

enum class FirstBytes {
  Undecided,  // could still become a request line: wait for more
  Http,       // an HTTP request: refuse the connection
  Other,      // not HTTP: the protocol's own bytes
};

// A method longer than kMaxMethod or a first line longer than
// kMaxRequestLine is no request: judged Other, so that a long run of text
// (a host sending "UUUU...") is not held back for ever. A browser's request
// is decided by its method's first bytes, long before these limits.
constexpr std::size_t kMaxMethod = 32;
constexpr std::size_t kMaxRequestLine = 8192;

FirstBytes judge_first_bytes(std::string_view bytes);

}  // namespace kestrel::sim::host
