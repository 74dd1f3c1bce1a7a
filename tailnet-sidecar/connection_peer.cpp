/*
 * Answers who is behind a connection from a briefly kept identity, and otherwise asks while
 * concurrent requests wait. A request tries the kept answer, then joins a pending who-is, and
 * otherwise starts one itself. However that one ends, its waiters are woken.
 */
#include "connection_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace sidecar {

namespace asio = boost::asio;

namespace {

// Whatever ends the asking request (even an exception), its waiters learn it.
struct Release {
  std::function<void()> f;
  ~Release() { f(); }
};

}  // namespace

std::shared_ptr<const Peer> ConnectionPeer::fresh() const {
  return known_ && std::chrono::steady_clock::now() - knownAt_ < kReuse ? known_ : nullptr;
}

asio::awaitable<ConnectionPeer::Lookup> ConnectionPeer::identify(tailnet_node::LocalClient& lc, std::string remote,
                                                                 std::string ip) {
  if (auto peer = fresh()) co_return Lookup{std::move(peer), std::nullopt};
  // Age counts from before the who-is: an answer that took 2 of the 5 seconds serves for 3 more.
  auto now = std::chrono::steady_clock::now();

  if (auto pending = pending_) {
    // Another request of this connection asks already: its answer is ours.
    while (!pending->done) {
      // The timer's expiry is the clock's maximum, so a wait ends by cancellation; `done` tells an
      // answer from this request's own end.
      auto [ec] = co_await pending->answered.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Lookup{};  // the request itself ended
    }
    co_return Lookup{pending->peer, std::nullopt};
  }

  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  pending_ = pending;
  Release release{[this, pending] {
    pending->done = true;
    pending->answered.cancel();
    if (pending_ == pending) pending_.reset();
  }};
  auto who = co_await lc.whoIs(std::move(remote));
  if (!who) co_return Lookup{nullptr, who.error()};
  // Set before `release` runs at scope exit, as woken waiters read it; after a failure it stays
  // null.
  pending->peer = std::make_shared<const Peer>(Peer{std::move(ip), std::move(*who)});
  known_ = pending->peer;
  knownAt_ = now;
  co_return Lookup{known_, std::nullopt};
}

}  // namespace sidecar
