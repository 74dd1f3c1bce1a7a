#include "http/event_loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <exception>
#include <optional>
#include <thread>

namespace sidecar::http {

namespace asio = boost::asio;

std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

struct EventLoops::Loop {
  // One thread per context: a concurrency hint of 1 spares cross-thread
  // wake-ups; the locks stay, as accepted sockets are handed over from others.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  std::thread thread;
};

EventLoops::EventLoops(std::size_t count, std::function<void(std::string_view)> onError) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([l = loop.get(), onError] {
      // An exception leaves run() without stopping the context, so it can be run again with no
      // restart(). A plain return means the loop was stopped.
      for (;;) {
        try {
          l->ioc.run();
          return;
        } catch (const std::exception& e) {
          if (onError) onError(e.what());
        } catch (...) {
          if (onError) onError("unknown exception");
        }
      }
    });
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& l : loops_) {
    l->work.reset();
    l->ioc.stop();
  }
  for (auto& l : loops_) l->thread.join();
}

std::size_t EventLoops::size() const { return loops_.size(); }

// The index wraps: with 4 loops, 6 gives loop 2.
asio::any_io_executor EventLoops::executor(std::size_t i) const { return loops_[i % loops_.size()]->ioc.get_executor(); }

}  // namespace sidecar::http
