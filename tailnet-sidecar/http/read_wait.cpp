#include "http/read_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace sidecar::http {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Resume = asio::any_completion_handler<void(error_code)>;
}  // namespace

struct SharedReadWait::Pending {
  explicit Pending(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  bool done = false;  // its handler has begun: a reader attached now would wait forever
  std::shared_ptr<ReadableListener> watcher;
  // Emplaced and reset, never assigned: Boost 1.81's move assignment of
  // the handler recurses without end.
  std::optional<Resume> reader;

  Resume takeReader() {
    Resume r(std::move(*reader));
    reader.reset();
    return r;
  }

  void abortReader() {
    if (!reader) return;
    // Not from inside the signal's emission: the canceller's own completion
    // may still be on its way out.
    asio::post(executor, [r = takeReader()]() mutable { std::move(r)(asio::error::operation_aborted); });
  }
};

SharedReadWait::SharedReadWait(asio::ip::tcp::socket& socket) : socket_(socket) {}

SharedReadWait::Pending& SharedReadWait::pending() {
  if (auto p = pending_.lock(); p && !p->done) return *p;
  // From the thread's recycled blocks, as Asio's own operations are.
  auto p = std::allocate_shared<Pending>(asio::recycling_allocator<Pending>(), socket_.get_executor());
  pending_ = p;
  socket_.async_wait(asio::ip::tcp::socket::wait_read, [p](const error_code& ec) {
    p->done = true;
    if (auto watcher = std::move(p->watcher)) watcher->readable(ec);
    // In this completion, not posted: no turn of the loop between the bytes'
    // arrival and their read.
    if (p->reader) p->takeReader()(ec);
  });
  return *p;
}

void SharedReadWait::watch(std::shared_ptr<ReadableListener> listener) {
  pending().watcher = std::move(listener);
}

asio::awaitable<error_code> SharedReadWait::wait() {
  if (auto p = pending_.lock(); p && !p->done && p->reader) {
    // A second reader (outside the stream's one-read rule) waits on its own.
    auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    co_return ec;
  }
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
      [this](auto resume) {
        auto& p = pending();
        // The type-erased handler takes over the caller's cancellation slot
        // and offers one of its own, which goes with it.
        p.reader.emplace(std::move(resume));
        if (auto slot = p.reader->get_cancellation_slot(); slot.is_connected()) {
          // Weak: the wait holds the handler that holds this canceller.
          slot.assign([w = pending_](asio::cancellation_type) {
            if (auto q = w.lock()) q->abortReader();
          });
        }
      },
      kTuple);
  co_return ec;
}

}  // namespace sidecar::http
