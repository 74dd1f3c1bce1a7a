/*
 * Answers from a FakeScript: an error set there is returned by the matching call, and without one
 * the call succeeds. FakeNode is both the node and the client it hands out, so one object holds
 * the notification queue, the started flag and the wake-up timer. Notifications go from the test
 * thread through push() onto the executor, into the queue, and out through FakeWatcher::next().
 * That state has no lock and relies on the executor running its handlers one at a time. start()
 * has to succeed before either client can be had.
 */
#pragma once
// A scripted node layer for the supervisor's loop rules: the test posts
// notifications and status changes onto the node's executor and counts the
// calls the supervisor makes. Listeners are real loopback acceptors.

#include "context.hpp"

#include <tailnet_node/node.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <optional>

namespace sidecar::testing {

namespace asio = boost::asio;
using tailnet_node::Error;
using tailnet_node::Result;

struct FakeScript {
  // An unset error means that step succeeds. They are read at the time of the call, except
  // acceptError, which a listener copies when it is created.
  std::optional<Error> startError, closeError, statusError, profileError, loginError, tlsError, plainError;
  std::optional<Error> acceptError;  // every accept of both listeners fails
  bool statusHangs = false;          // status() answers only when cancelled
  tailnet_node::Status status;
  tailnet_node::LoginProfile profile;
};

// Outlive the node, so a test can read them after run() has returned.
struct FakeCounters {
  // openListeners goes up when a listener is built and down when it first closes, so 0 at the end
  // of a test means none was left open.
  std::atomic<int> statusCalls{0}, profileCalls{0}, loginCalls{0}, openListeners{0};
  std::atomic<unsigned> watchMask{0};
};

class FakeNode;

class FakeWatcher : public tailnet_node::BusWatcher {
 public:
  explicit FakeWatcher(FakeNode& n) : node_(n) {}
  asio::awaitable<Result<tailnet_node::Notification>> next() override;
  void close() override;

 private:
  // The watcher has no state of its own; queue, end error and closed flag live in the node, which
  // must outlive it.
  FakeNode& node_;
};

class FakeListener : public tailnet_node::Listener {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side. The counter is held by
  // reference and must outlive the listener.
  FakeListener(asio::any_io_executor ex, std::atomic<int>& open, std::optional<Error> acceptError)
      : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), open_(open),
        acceptError_(std::move(acceptError)) {
    ++open_;
  }
  ~FakeListener() override { close(); }
  asio::awaitable<Result<asio::ip::tcp::socket>> accept() override {
    // A scripted failure returns at once, without waiting for a connection, and does so on every
    // call.
    if (acceptError_) co_return *acceptError_;
    auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error{ec.message()};
    co_return std::move(s);
  }
  // listenTLS() hands out this class too, so even its listener carries no TLS context.
  std::shared_ptr<asio::ssl::context> tlsContext() override { return nullptr; }
  void close() override {
    // Makes a second close harmless: the destructor calls close() again, and without this check
    // open_ would be decremented twice for one listener.
    if (!acceptor_.is_open()) return;
    acceptor_.close();
    --open_;
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int>& open_;
  std::optional<Error> acceptError_;
};

// What a server loop of the scripted node asks: nobody is known.
class FakeLoopClient : public tailnet_node::LocalClient {
 public:
  asio::awaitable<Result<tailnet_node::Status>> status() override { co_return Error{"unused"}; }
  asio::awaitable<Result<tailnet_node::LoginProfile>> currentProfile() override { co_return Error{"unused"}; }
  asio::awaitable<Result<tailnet_node::WhoIs>> whoIs(std::string) override { co_return Error{"no match"}; }
  asio::awaitable<Result<void>> startLoginInteractive() override { co_return Error{"unused"}; }
  asio::awaitable<Result<std::unique_ptr<tailnet_node::BusWatcher>>> watchIPNBus(unsigned) override {
    co_return Error{"unused"};
  }
};

class FakeNode : public tailnet_node::EmbeddedNode, public tailnet_node::LocalClient {
 public:
  FakeNode(asio::any_io_executor ex, FakeScript script, FakeCounters& counters)
      : ex_(ex), script_(std::move(script)), wake_(ex), c_(counters) {}

  // Test thread side: everything runs on the node's executor.
  template <class F>
  void onLoop(F f) {
    // Blocks until f has run, which is why the handler may capture locals by reference. Some other
    // thread must be running the executor; called from its only thread, this would wait for
    // itself.
    std::promise<void> done;
    asio::post(ex_, [&] {
      f(*this);
      done.set_value();
    });
    done.get_future().wait();
  }
  void push(tailnet_node::Notification n) {
    onLoop([n](FakeNode& self) {
      self.queue_.push_back(n);
      // Wakes a waiting next(). If none is waiting the cancel does nothing, and the notification
      // stays queued until next() looks there before it sleeps.
      self.wake_.cancel();
    });
  }
  void endBus(Error err) {
    onLoop([err](FakeNode& self) {
      // The end stays set, and next() reports it only once the queue is empty, so notifications
      // pushed earlier still arrive.
      self.busEnd_ = err;
      self.wake_.cancel();
    });
  }
  // The script is read on the executor, so once the loop runs, changes belong inside onLoop().
  FakeScript& script() { return script_; }

  // tailnet_node::EmbeddedNode
  asio::awaitable<Result<void>> start() override {
    if (script_.startError) co_return *script_.startError;
    started_ = true;
    co_return Result<void>{};
  }
  Result<tailnet_node::LocalClient*> localClient() override {
    if (!started_) return Error{"not started"};
    // The pointer is to the node itself and owns nothing, so it is valid only as long as the node.
    return static_cast<tailnet_node::LocalClient*>(this);
  }
  Result<std::unique_ptr<tailnet_node::LocalClient>> localClientOn(asio::any_io_executor) override {
    if (!started_) return Error{"not started"};
    return std::unique_ptr<tailnet_node::LocalClient>(std::make_unique<FakeLoopClient>());
  }
  asio::awaitable<Result<std::unique_ptr<tailnet_node::Listener>>> listenTLS(std::uint16_t) override {
    if (script_.tlsError) co_return *script_.tlsError;
    // The requested port is ignored; the listener sits on whatever loopback port it was given.
    co_return std::unique_ptr<tailnet_node::Listener>(std::make_unique<FakeListener>(ex_, c_.openListeners, script_.acceptError));
  }
  asio::awaitable<Result<std::unique_ptr<tailnet_node::Listener>>> listen(std::uint16_t) override {
    if (script_.plainError) co_return *script_.plainError;
    co_return std::unique_ptr<tailnet_node::Listener>(std::make_unique<FakeListener>(ex_, c_.openListeners, script_.acceptError));
  }
  // Only reports a result. Listeners and watcher are left alone, so openListeners shows whether
  // the caller closed them itself.
  asio::awaitable<Result<void>> close() override {
    if (script_.closeError) co_return *script_.closeError;
    co_return Result<void>{};
  }

  // tailnet_node::LocalClient
  asio::awaitable<Result<tailnet_node::Status>> status() override {
    // Counted before the script is consulted, so failed and hanging calls count as well.
    ++c_.statusCalls;
    if (script_.statusHangs) {
      // A timer at the far end of the clock never fires, so the wait ends only by cancellation.
      // as_tuple delivers that as a value, which lets the call return an Error instead of
      // throwing.
      asio::steady_timer never(ex_, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Error{"status: operation canceled"};
    }
    if (script_.statusError) co_return *script_.statusError;
    co_return script_.status;
  }
  asio::awaitable<Result<tailnet_node::LoginProfile>> currentProfile() override {
    ++c_.profileCalls;
    if (script_.profileError) co_return *script_.profileError;
    co_return script_.profile;
  }
  asio::awaitable<Result<tailnet_node::WhoIs>> whoIs(std::string) override { co_return Error{"no match"}; }
  asio::awaitable<Result<void>> startLoginInteractive() override {
    ++c_.loginCalls;
    if (script_.loginError) co_return *script_.loginError;
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::unique_ptr<tailnet_node::BusWatcher>>> watchIPNBus(unsigned mask) override {
    c_.watchMask = mask;
    co_return std::unique_ptr<tailnet_node::BusWatcher>(std::make_unique<FakeWatcher>(*this));
  }

 private:
  friend class FakeWatcher;
  asio::any_io_executor ex_;
  FakeScript script_;
  bool started_ = false;
  std::deque<tailnet_node::Notification> queue_;
  std::optional<Error> busEnd_;
  bool closed_ = false;
  asio::steady_timer wake_;
  FakeCounters& c_;
};

inline asio::awaitable<Result<tailnet_node::Notification>> FakeWatcher::next() {
  // The order of the checks is the rule: queued notifications first, then close, then the scripted
  // end. After two pushes and endBus(), the caller gets both notifications and then the error.
  for (;;) {
    if (!node_.queue_.empty()) {
      auto n = node_.queue_.front();
      node_.queue_.pop_front();
      co_return n;
    }
    if (node_.closed_) co_return Error{"watcher closed"};
    if (node_.busEnd_) co_return *node_.busEnd_;
    // Needed before each wait: a fresh timer's expiry lies in the past, and async_wait would
    // complete at once and turn this loop into a spin.
    node_.wake_.expires_at(asio::steady_timer::time_point::max());
    co_await node_.wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    // push(), endBus(), close() and a cancelled coroutine all end the wait in the same way. The
    // cancellation state tells them apart: if it is set the caller gave up, otherwise the loop
    // looks at the queue and flags again.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return CancelContext::canceledError();
  }
}

inline void FakeWatcher::close() {
  // Set before the wake-up, so that the woken next() finds the flag and ends instead of waiting
  // again.
  node_.closed_ = true;
  node_.wake_.cancel();
}

}  // namespace sidecar::testing
