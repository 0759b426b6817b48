#include "sim/base/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kestrel::sim {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
  throw InputFileError(path + ": " + reason);
}

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string format_bytes(std::uintmax_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

void check_input_file(const std::string& path, const std::string& what, std::uintmax_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) refuse(path, "cannot open the " + what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) refuse(path, "the " + what + " is " + kind_of(st.st_mode) + ", not a file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    refuse(path, "the " + what + " is " + std::to_string(st.st_size) + " bytes, more than the " +
                     format_bytes(max_bytes) + " a " + what + " may have");
}

std::string read_input_file(const std::string& path, const std::string& what, std::uintmax_t max_bytes) {
  check_input_file(path, what, max_bytes);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) refuse(path, "cannot open the " + what + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) {
    text.append(buf, n);
    if (text.size() > max_bytes)
      refuse(path, "the " + what + " grew past " + format_bytes(max_bytes) + " while it was read");
  }
  if (std::ferror(f.get())) refuse(path, "cannot read the " + what + ": " + std::strerror(errno));
  return text;
}

}  // namespace kestrel::sim
