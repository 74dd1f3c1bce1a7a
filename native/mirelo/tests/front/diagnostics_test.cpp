// Diagnostic lines into a pipe that is full: the caller is never held up,
// what did not fit is counted, and the count is written once the pipe drains.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "diagnostics.hpp"

namespace mirelo::testing {
namespace {

using namespace std::chrono_literals;

std::string readAvailable(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(Diagnostics, AFullPipeNeitherBlocksNorLosesTheCount) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // Fill the pipe so that the writer thread finds no room.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(fds[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(fds[1], F_SETFL, 0);
  {
    Diagnostics diagnostics(fds[1], 100);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) diagnostics.line("line " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // "line 0\n" and the others that fit in 100 bytes; all the rest dropped.
    EXPECT_GT(diagnostics.dropped(), 980u);
    const auto dropped = diagnostics.dropped();

    std::string seen;
    for (int i = 0; i < 200 && seen.find("dropped") == std::string::npos; ++i) {
      seen += readAvailable(fds[0]);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(seen.size(), filled);
    const std::string lines = seen.substr(filled);
    EXPECT_TRUE(lines.starts_with("line 0\nline 1\n")) << lines;
    EXPECT_NE(lines.find(std::to_string(dropped) + " diagnostic lines were dropped"), std::string::npos) << lines;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Diagnostics, ADescriptorThatRefusesEverythingIsNoProblem) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // No reader: the pipe reports an error, and the line is given up without
  // a write that would raise SIGPIPE.
  ::close(fds[0]);
  Diagnostics diagnostics(fds[1]);
  diagnostics.line("nobody reads this");
  diagnostics.flush(1s);
  ::close(fds[1]);
}

}  // namespace
}  // namespace mirelo::testing
