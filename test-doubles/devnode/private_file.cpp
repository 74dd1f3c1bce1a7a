/*
 * Writes a text to a file in full, continuing after short writes and reporting the failing step
 * with its system error.
 */
#include "private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devnode {

std::string writeWholeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "open " + path.string() + ": " + std::strerror(errno);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      // A signal interrupted the write before any byte was written, so try again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return "write " + path.string() + ": " + std::strerror(err);
    }
    off += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return "close " + path.string() + ": " + std::strerror(errno);
  return {};
}

}  // namespace devnode
