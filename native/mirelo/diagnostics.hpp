#pragma once
// Diagnostic lines for standard error that never hold up or end the server.
//
// Standard error belongs to whoever started us: it may be a pipe nobody reads,
// or closed. A blocking write of a diagnostic on the network thread would then
// freeze every connection, so lines go into a bounded queue that a thread of
// its own writes out. Lines that find the queue full are counted, and the
// count is written once there is room again. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mirelo {

// Before anything else in main: a peer that goes away must come back as a
// failed write, never as SIGPIPE, and descriptors 0 to 2 that the parent left
// closed are opened on /dev/null, so that no socket takes their number and
// receives what is meant for standard output or error.
void prepareStandardStreams() noexcept;

class Diagnostics {
 public:
  // Lines queued at most, in bytes; one more line is dropped (and counted).
  static constexpr std::size_t kDefaultQueueBytes = 64 * 1024;

  explicit Diagnostics(int fd, std::size_t maxQueuedBytes = kDefaultQueueBytes);
  // Gives the queue a moment to drain, then stops the writer.
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Queues `text` and a line feed; never blocks on the descriptor.
  void line(std::string_view text);
  // Waits up to `within` for everything queued so far to be written.
  void flush(std::chrono::milliseconds within);

  std::uint64_t dropped() const;

 private:
  void run();
  // Writes all of bytes unless the descriptor refuses them or we are stopping
  // and it stays full.
  void writeOut(std::string_view bytes);

  const int fd_;
  const std::size_t maxQueuedBytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t droppedSinceReport_ = 0;
  std::uint64_t droppedTotal_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace mirelo
