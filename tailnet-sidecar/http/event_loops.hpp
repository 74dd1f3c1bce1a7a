#pragma once
// The servers' event loops: one io_context with one thread each, so that
// every loop's connections, backend pool and buffers are touched by its own
// thread only (the safe shape for awaitables in Asio).
//
// Threads: construct and destroy on one thread; executor(i) from any. A
// handler that throws is caught on its loop, which carries on.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace sidecar::http {

// The number of cores this process may run on (its CPU affinity), at least 1.
std::size_t usableCores();

class EventLoops {
 public:
  // `onError` hears what a throwing handler said (may be empty).
  explicit EventLoops(std::size_t count, std::function<void(std::string_view)> onError = {});
  // Stops every loop and joins its thread; work still queued is destroyed.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const;
  boost::asio::any_io_executor executor(std::size_t i) const;

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace sidecar::http
