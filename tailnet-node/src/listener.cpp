/*
 * Listens on one or more addresses and merges their connections into a single queue. bindListener
 * opens an acceptor for each address and starts an acceptLoop for each; the loops send sockets
 * into a shared channel, from which accept() takes them. The loops and the listener share a
 * ListenState, and close() sets its closed flag before waking whoever waits, so each of them
 * checks the flag again after waiting.
 */
#include "listener.hpp"

#include "guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tailnet_node::detail {

namespace {

using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The channel needs a default value for its cancel and close paths.
using Accepted = asio::experimental::channel<void(boost::system::error_code, std::unique_ptr<tcp::socket>)>;

// Failures that pass: a peer that gave up, or a moment without descriptors.
bool transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error;
}

// The vectors are filled before the loops start and must not change size afterwards, because each
// loop keeps a reference to its acceptor.
struct ListenState {
  ListenState(asio::any_io_executor ex, std::size_t n) : accepted(ex, n) {}
  std::vector<tcp::acceptor> acceptors;
  std::vector<tcp::endpoint> endpoints;
  Accepted accepted;
  bool closed = false;
};

asio::awaitable<void> acceptLoop(std::shared_ptr<ListenState> s, std::size_t index) {
  auto& acceptor = s->acceptors[index];
  asio::steady_timer backoff(acceptor.get_executor());
  auto pause = std::chrono::milliseconds(5);
  while (!s->closed) {
    auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
    // close() may have run while the accept was pending.
    if (s->closed) co_return;
    if (ec && transient(ec)) {
      backoff.expires_after(pause);
      co_await backoff.async_wait(tuple_awaitable);
      // Repeated failures wait 5, 10, 20 ms and so on up to 640, then 1000 ms, so that a lack of
      // descriptors does not become a busy loop. The next result that is not transient resets the
      // pause.
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    if (!ec) {
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
    }
    // Waits while the channel is full, so the loop stops accepting and further connections queue
    // in the kernel. An error that does not pass is sent as well, so accept() reports it, and then
    // this loop ends.
    auto [sec] = co_await s->accepted.async_send(ec, std::make_unique<tcp::socket>(std::move(sock)), tuple_awaitable);
    if (sec || ec) co_return;
  }
}

class TcpListener final : public Listener {
 public:
  TcpListener(std::shared_ptr<ListenState> s, std::shared_ptr<CertStore> certs)
      : state_(std::move(s)), certs_(std::move(certs)) {}
  ~TcpListener() override { close(); }

  asio::awaitable<Result<tcp::socket>> accept() override { return guard("accept", receive()); }

  // Asks the store on each call, so a renewed certificate is picked up without rebinding. Null
  // when the listener has no store.
  std::shared_ptr<asio::ssl::context> tlsContext() override { return certs_ ? certs_->current() : nullptr; }

  // A second call does nothing, so the destructor may follow an explicit close().
  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    boost::system::error_code ignored;
    for (auto& a : state_->acceptors) a.close(ignored);
    // close() alone would leave a loop's pending send waiting.
    state_->accepted.cancel();
    state_->accepted.close();
  }

  const std::vector<tcp::endpoint>& endpoints() const { return state_->endpoints; }

 private:
  asio::awaitable<Result<tcp::socket>> receive() {
    if (state_->closed) co_return Error{"listener closed"};
    auto [ec, sock] = co_await state_->accepted.async_receive(tuple_awaitable);
    // A socket that arrives while the listener closes is dropped, and thereby closed, instead of
    // being handed out.
    if (state_->closed) co_return Error{"listener closed"};
    if (ec) co_return Error{"accept: " + ec.message()};
    if (!sock) co_return Error{"listener closed"};
    co_return std::move(*sock);
  }

  std::shared_ptr<ListenState> state_;
  std::shared_ptr<CertStore> certs_;
};

}  // namespace

// Without a TUN device the result is just 127.0.0.1. Otherwise it is the node's own addresses,
// without duplicates or text that does not parse, and it may be empty.
std::vector<asio::ip::address> listenAddresses(const Status& st) {
  std::vector<asio::ip::address> out;
  if (!st.tun) {
    out.push_back(asio::ip::address_v4::loopback());
    return out;
  }
  const auto& ips = st.self && !st.self->tailscaleIPs.empty() ? st.self->tailscaleIPs : st.tailscaleIPs;
  for (const auto& text : ips) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(text, ec);
    if (!ec && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

Result<std::unique_ptr<Listener>> bindListener(asio::any_io_executor ex, const std::vector<asio::ip::address>& addrs,
                                               std::uint16_t port, std::shared_ptr<CertStore> certs) {
  // An empty list would otherwise give a listener whose accept() waits without any loop to feed
  // it.
  if (addrs.empty()) return Error{"the node has no tailnet addresses yet"};
  auto state = std::make_shared<ListenState>(ex, 16);
  for (const auto& a : addrs) {
    tcp::endpoint ep(a, port);
    tcp::acceptor acc(ex);
    boost::system::error_code ec;
    // Names the address in errors, for example "listen tcp [::1]:443"; the brackets keep the port
    // apart from an IPv6 address.
    auto where = [&] {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + s + "]".
      std::string w = "listen tcp ";
      if (a.is_v6()) w.append("[");
      w.append(a.to_string());
      if (a.is_v6()) w.append("]");
      w.append(":").append(std::to_string(port));
      return w;
    };
    // If any address fails, the whole call fails, and the acceptors opened so far close with
    // state.
    acc.open(ep.protocol(), ec);
    if (ec) return Error{where() + ": socket: " + ec.message()};
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    // Keeps the IPv6 socket off IPv4, so both families can bind the same port.
    if (a.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
    acc.bind(ep, ec);
    if (ec) return Error{where() + ": bind: " + ec.message()};
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{where() + ": listen: " + ec.message()};
    // Asked of the socket because port 0 lets the kernel choose; each address may then get a
    // different port.
    state->endpoints.push_back(acc.local_endpoint(ec));
    state->acceptors.push_back(std::move(acc));
  }
  // Started only once every acceptor is in place: a growing vector would move those the loops
  // refer to.
  for (std::size_t i = 0; i < state->acceptors.size(); ++i)
    asio::co_spawn(ex, acceptLoop(state, i), [](std::exception_ptr) {});
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(state), std::move(certs)));
}

// Gives the bound endpoints of a listener made by bindListener, and an empty list for any other
// kind.
std::vector<tcp::endpoint> localEndpoints(Listener& l) {
  if (auto* t = dynamic_cast<TcpListener*>(&l)) return t->endpoints();
  return {};
}

}  // namespace tailnet_node::detail
