/*
 * Writes time-stamped lines straight to standard error, and turns exceptions from finished tasks
 * into such lines.
 */
#include "log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace devnode {

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  line.push_back('\n');
  // One write per line so that lines from a crashing process never interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // A write that fails drops the rest of the line; a short write continues from the new offset.
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

void logTaskFailure(std::exception_ptr failure) {
  // A null pointer means the task ended normally, and rethrowing it would be undefined behaviour.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logLine(std::string("devnode: task failed: ") + e.what());
  } catch (...) {
    logLine("devnode: task failed");
  }
}

}  // namespace devnode
