#pragma once
// The tailnet peer behind one connection. Its address does not change while
// the connection is open, so one who-is serves all its requests for a few
// seconds; requests that arrive while that who-is is on its way (the first
// streams of an HTTP/2 connection arrive together) wait for its answer
// instead of asking again.
//
// Threads: the connection's executor only.

#include <tailnet_node/node.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace sidecar {

// The identified caller of one proxied request.
struct Peer {
  std::string ip;  // host part of the remote address: no brackets, no port
  tailnet_node::WhoIs whoIs;
};

class ConnectionPeer {
 public:
  // An answer serves the connection's further requests this long.
  static constexpr auto kReuse = std::chrono::seconds(5);

  struct Lookup {
    // Null when the peer could not be identified. Held by the request, so a
    // later who-is of the connection never changes it under the request.
    std::shared_ptr<const Peer> peer;
    // The failure of a who-is this request made itself (its caller reports
    // it); requests that waited for another's failed who-is get none.
    std::optional<tailnet_node::Error> error;
  };

  // The answer of the last few seconds, or null: no who-is needed.
  std::shared_ptr<const Peer> fresh() const;

  // `remote` as the LocalAPI wants it ("ip:port"), `ip` its host part. The
  // wait is the who-is in flight, itself bounded by the client's time-out.
  boost::asio::awaitable<Lookup> identify(tailnet_node::LocalClient& lc, std::string remote, std::string ip);

 private:
  // One who-is in flight and the requests waiting for it.
  struct Pending {
    explicit Pending(boost::asio::any_io_executor ex) : answered(ex, std::chrono::steady_clock::time_point::max()) {}
    boost::asio::steady_timer answered;  // cancelled once the answer is in
    bool done = false;
    std::shared_ptr<const Peer> peer;    // null: it failed
  };

  std::shared_ptr<const Peer> known_;
  std::chrono::steady_clock::time_point knownAt_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace sidecar
