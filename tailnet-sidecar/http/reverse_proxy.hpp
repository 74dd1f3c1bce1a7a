#pragma once
// The reverse proxy: one inbound exchange relayed to the backend and back,
// bodies streamed both ways, 1xx answers passed on, upgrades turned into a
// byte tunnel. A failed exchange answers 502 with an empty body and logs
// "http: proxy error: <cause>" through the error log.
//
// Threads: the server's executor only; the pool is not shared across threads.

#include "http/backend_pool.hpp"
#include "http/exchange.hpp"
#include "http/framing.hpp"
#include "http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::http {

// The inbound head, the outbound copy the rewrite hook may change, and the
// fields it adds by reference: written after the copy's, in order, without a
// copy of their own (the views must outlive the hook's caller, which writes
// the head before it next waits).
struct ProxyRequest {
  const RequestHead& in;
  RequestHead out;
  std::vector<FieldView>& added;
};

using RewriteFn = std::function<void(ProxyRequest&)>;
using ErrorLog = std::function<void(std::string_view line)>;

class ReverseProxy {
 public:
  ReverseProxy(asio::any_io_executor ex, std::string scheme, std::string hostPort, ErrorLog log);

  // The outbound copy reaches `rewrite` with hop-by-hop and forwarding headers
  // already removed; framing headers are added after its fields.
  asio::awaitable<void> serve(Exchange& ex, const RewriteFn& rewrite);

 private:
  enum class Outcome { Done, Upgraded, Failed };
  struct Attempt;

  asio::awaitable<void> fail(Exchange& ex, std::string cause);
  asio::awaitable<Result<void>> sendRequest(Exchange& ex, Attempt& at, const std::string& head,
                                                     bool chunked);
  // The steps of serve(): the exchange with the backend, with one retry on a
  // fresh connection (nullopt: the peer has been answered or is gone), then
  // the answer's end.
  asio::awaitable<std::optional<Outcome>> exchange(Exchange& ex, Attempt& at, const std::string& head, BodyKind kind);
  // relayResponse while watching the peer; nullopt when the peer went away
  // (the exchange is aborted and the backend connection closed).
  asio::awaitable<std::optional<Outcome>> relayWatchingPeer(Exchange& ex, Attempt& at);
  asio::awaitable<void> blamePeer(Exchange& ex, const std::string& cause);
  asio::awaitable<void> conclude(Exchange& ex, Attempt& at, Outcome outcome);

  // The steps of relaying the backend's answer: its heads (interim ones passed
  // on), then a protocol switch or the final head and its body.
  asio::awaitable<Outcome> relayResponse(Exchange& ex, Attempt& at);
  asio::awaitable<std::optional<ResponseHead>> readResponseHead(Attempt& at);
  asio::awaitable<Outcome> relaySwitch(Exchange& ex, Attempt& at, ResponseHead head);
  asio::awaitable<Outcome> relayFinal(Exchange& ex, Attempt& at, ResponseHead head);
  // False when the body or its end could not be passed on.
  asio::awaitable<bool> copyBody(Exchange& ex, Reader& reader, const BodyFraming& framing, bool flush);

  BackendPool pool_;
  ErrorLog log_;
  // ProxyRequest::added of the request being rewritten (one at a time: the
  // head is written before serve() first waits); its room is kept.
  std::vector<FieldView> added_;
};

}  // namespace sidecar::http
