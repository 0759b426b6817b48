// Files a run reads (firmware image, scenario, glyph image, golden screens):
// refused before they are read unless they are regular files of a sane size,
// so that a folder, a device such as /dev/zero or a huge file gives a clear
// message instead of an empty input or unbounded memory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrel::sim {

// "PATH: REASON" for a file that may not be read.
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws InputFileError unless `path` names a regular file (after symbolic
// links) of at most `max_bytes`. `what` names the file's role in messages
// ("scenario file", "glyph image").
void check_input_file(const std::string& path, const std::string& what, std::uintmax_t max_bytes);

// The same check, then the contents; a file that grows past `max_bytes`
// while it is read is refused too.
std::string read_input_file(const std::string& path, const std::string& what, std::uintmax_t max_bytes);

// "1 MiB", "512 KiB", "300 bytes".
std::string format_bytes(std::uintmax_t bytes);

}  // namespace kestrel::sim
