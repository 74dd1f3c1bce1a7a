#pragma once
// One request and its answer on a server connection, as a handler sees it.
// The server has already read the head and checked its framing; the body and
// the answer are streamed through here piece by piece, never held whole.
//
// Threads: the connection's executor only. Failures come back as values; after
// one, the connection is closed once the handler returns.

#include "http/body_framing.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "http/stream.hpp"

#include "http/error.hpp"
#include "http/limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar::http {

class Watchdog;

class Exchange {
 public:
  Exchange(Reader& reader, RequestHead head, BodyFraming body, std::string remoteAddr, bool tls);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const RequestHead& request() const { return head_; }
  const BodyFraming& requestBody() const { return body_; }
  // "ip:port" or "[v6]:port" of the peer.
  const std::string& remoteAddr() const { return remoteAddr_; }
  bool isTLS() const { return tls_; }

  // The next piece of the request body; an empty view marks its end. The view
  // stays valid until the next call.
  asio::awaitable<Result<std::string_view>> readBody();
  bool bodyDone() const;

  // A 1xx answer before the final one (not sent to HTTP/1.0 peers).
  asio::awaitable<Result<void>> writeInterim(const ResponseHead& head);
  // The final head. `length` known: Content-Length; unknown: chunked for
  // HTTP/1.1 peers, close-delimited for HTTP/1.0. Framing headers in `head`
  // are replaced. HEAD requests and 1xx/204/304 answers carry no body.
  asio::awaitable<Result<void>> writeHead(ResponseHead head,
                                                   std::optional<std::uint64_t> length);
  // `flush`: send now (streams, unknown lengths); otherwise bytes may wait
  // in a small buffer until it fills or the answer ends.
  asio::awaitable<Result<void>> writeBody(std::string_view data, bool flush);
  asio::awaitable<Result<void>> finish(const Headers* trailers = nullptr);
  asio::awaitable<Result<void>> respond(ResponseHead head, std::string_view body);
  bool headWritten() const { return headWritten_; }
  bool finished() const { return finished_; }

  // Ends the connection with the answer incomplete (the peer sees a truncated
  // body rather than a second answer).
  void abort();
  bool aborted() const { return aborted_; }

  // While the answer is being made: if the peer closes or breaks its
  // connection, the exchange is aborted and `onGone` runs (once), to end the
  // work done for it. Bytes the peer sends meanwhile (a pipelined request)
  // are kept for the next exchange. Every watchPeer needs its stopPeerWatch
  // (and peerWatchEnded when that says nullopt) before the exchange ends.
  void watchPeer(std::function<void()> onGone);
  // Ends the watch: true when the peer went, nullopt while a read the watch
  // started winds down (then peerWatchEnded waits for it and says).
  std::optional<bool> stopPeerWatch();
  asio::awaitable<bool> peerWatchEnded();

  // After a 101 head: the connection becomes a byte tunnel of the handler's.
  // The reader holds what the peer already sent past the head.
  Reader& hijack();
  bool hijacked() const { return hijacked_; }

  // Whether the connection may carry another request after this one.
  bool keepAlive() const;
  // Called by the server after the handler: completes an answer the handler
  // left unfinished and reads off an unread body (bounded).
  asio::awaitable<void> complete();
  // True when complete() would have nothing to do; releases the body's
  // last bytes then.
  bool settled();

  // A write of an answer that is not streamed (no flush asked) must be taken
  // by the peer within `limit`, else the exchange ends; set by the server
  // (HTTP/2 keeps a send deadline of its own).
  void limitSends(Watchdog& watch, std::chrono::milliseconds limit) {
    sendWatch_ = &watch;
    sendLimit_ = limit;
  }

  std::function<void()> onHijack;  // the server stops counting the connection
  // What a handler keeps for the life of the connection (set by the server).
  std::any* connectionData = nullptr;

 private:
  asio::awaitable<Result<void>> send(bool force);
  // Whether send(force) would write now (else it is a call for nothing).
  bool sendDue(bool force) const { return !out_.empty() && (force || out_.size() >= kWriteBufferBytes); }
  struct PeerWatch;
  void startWatchReads();
  void peerWent(PeerWatch& w);
  asio::awaitable<void> watchReads(std::shared_ptr<PeerWatch> w);

  Reader& reader_;
  RequestHead head_;
  BodyFraming body_;
  std::string remoteAddr_;
  bool tls_;

  BodyReader bodyReader_;
  bool continueSent_ = false;
  bool readFailed_ = false;

  std::string out_;
  BodyKind outKind_ = BodyKind::None;
  bool outHasBody_ = false;
  bool headWritten_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  bool closeAfter_ = false;
  bool writeFailed_ = false;
  bool streamed_ = false;  // a write asked for a flush
  Watchdog* sendWatch_ = nullptr;
  std::chrono::milliseconds sendLimit_{};

  std::shared_ptr<PeerWatch> watch_;
};

}  // namespace sidecar::http
