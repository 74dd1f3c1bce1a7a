#pragma once
// One HTTP/2 stream seen as the byte stream of an HTTP/1.1 exchange, so that
// the proxy relays it exactly as it relays a connection of its own: the
// request body arrives as the exchange's framing expects it, the answer the
// exchange writes (head, body, trailers) becomes HEADERS, DATA and trailing
// HEADERS, and after an agreed upgrade the stream carries the tunnel's bytes.
//
// Flow control follows the consumer: received DATA is acknowledged to the
// peer (WINDOW_UPDATE) only once the relay has taken it, and a write of the
// answer waits while more than kH2StreamSendBuffer bytes wait for the peer's
// window.
//
// Threads: the connection's executor only. The session owns the library
// state; a stream touches it only while the session is alive (link().session).

#include "http/framing.hpp"
#include "http/h2_mapping.hpp"
#include "http/stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sidecar::http {

// The library is C: nothing may unwind through it. Guarded<f>::call is f as
// a library callback, a failure (even bad_alloc) becoming the library's
// callback failure, which ends the connection.
template <auto F>
struct Guarded;
template <class R, class... A, R (*F)(A...)>
struct Guarded<F> {
  static R call(A... a) noexcept {
    try {
      return F(a...);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
};

// What a stream needs of its connection.
struct H2Link {
  nghttp2_session* session = nullptr;  // null once the connection has ended
  std::function<void()> wakeWriter;
  // The same, but an idle writer sends at once, in the caller's turn: only
  // where a whole piece of the answer has been taken.
  std::function<void()> flushWriter;
  asio::ip::tcp::socket* socket = nullptr;
  // Room kept from stream to stream. Header blocks never interleave on a
  // connection (RFC 9113 §4.3), so one list holds the request being read;
  // the others hold an answer's fields only while it is submitted.
  H2Fields requestFields;
  H2Fields answerFields;
  std::vector<nghttp2_nv> nameValues;
};

class H2Stream final : public Stream {
 public:
  H2Stream(asio::any_io_executor ex, H2Link& link, std::int32_t id);
  std::int32_t id() const { return id_; }

  // The request as it arrives (from the session's callbacks), into the
  // connection's list, which a new header block starts afresh.
  // False once the decoded list outgrows kH2MaxHeaderListBytes.
  bool addField(std::string_view name, std::string_view value);
  // The fields as they came, once the request is complete; the caller takes
  // them out.
  H2Fields& fields() { return link_.requestFields; }
  // The exchange's body framing; chunked bodies are framed here as they come.
  void setBodyFraming(BodyKind kind) { inKind_ = kind; }
  void onData(const std::uint8_t* data, std::size_t n);
  void onEndStream();
  // The stream is gone from the connection (answered, reset, or connection end).
  void onClosed();

  // The answer's body, for the library's data source.
  ssize_t readAnswer(std::uint8_t* buf, std::size_t len, std::uint32_t* flags);

  bool closed() const { return closed_; }
  // Since when a request body has been owed by the peer: every byte that came
  // was taken, its window is open, and no more came. Nullopt while the relay
  // holds bytes (then the backend sets the pace) or the body is complete.
  std::optional<std::chrono::steady_clock::time_point> bodyOwedSince() const;
  // The final answer has been sent whole.
  bool answered() const { return answered_; }
  bool tunnel() const { return tunnel_; }
  // The answer went out whole while the peer was still sending its body: once
  // the answer's last frame is sent the rest is refused (RST_STREAM NO_ERROR,
  // RFC 9113 §8.1).
  // Called when the answer's last frame has been sent: true when the stream
  // must now be reset.
  bool onAnswerSent() {
    endSent_ = true;
    return resetAfterAnswer_;
  }

  // Stream.
  asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) override;
  asio::awaitable<error_code> writeAll(asio::const_buffer buf) override;
  asio::awaitable<IoResult> writeGather(std::span<const asio::const_buffer> bufs) override;
  // Ends a pending read or write with operation_aborted.
  void cancel() override;
  std::string_view negotiatedProtocol() const override { return {}; }
  void shutdownWrite() override;
  asio::awaitable<void> gracefulClose() override;
  asio::awaitable<error_code> handshake() override { co_return error_code{}; }
  // Reads end at once; the stream is reset unless its answer was queued whole.
  void close() override;
  asio::ip::tcp::socket& socket() override { return *link_.socket; }
  // The stream's reset (by the peer, or by us while the answer is incomplete)
  // or the connection's end; an exchange needs no read to learn of it.
  bool notifyGone(std::function<void()> onGone) override;

  bool isHeadRequest = false;

 private:
  enum class Out { Head, Body, Raw, Done };
  // The exchange's bytes: parsed in place where they are whole, the rest kept.
  error_code takeAnswer(std::string_view bytes);
  // Turns what it can of `in` into frames and the DATA to come, and advances it.
  error_code parseAnswer(std::string_view& in);
  error_code submitHead(ResponseHead head);
  void endAnswer(const Headers* trailers);
  void resumeData();
  void notify();
  void tellGone();
  asio::awaitable<bool> wait();

  asio::any_io_executor ex_;
  H2Link& link_;
  std::int32_t id_;
  asio::steady_timer wake_;

  std::size_t fieldBytes_ = 0;

  BodyKind inKind_ = BodyKind::None;
  std::string in_;            // request bytes the relay has not read yet
  std::size_t unacked_ = 0;   // DATA bytes not yet given back to the peer's window
  bool inEnd_ = false;
  bool lastChunkQueued_ = false;
  std::chrono::steady_clock::time_point lastData_ = std::chrono::steady_clock::now();

  Out outState_ = Out::Head;
  std::string parse_;         // the exchange's bytes not yet turned into frames
  BodyFraming outFraming_;
  std::uint64_t outLeft_ = 0;
  BodyDecoder decoder_{true};
  std::string out_;           // DATA payload waiting for the peer's window
  std::size_t outBegin_ = 0;
  bool outEnd_ = false;
  bool trailersPending_ = false;
  Headers trailers_;
  bool deferred_ = false;

  bool closed_ = false;
  bool waiting_ = false;
  bool cancelled_ = false;
  bool readsEnded_ = false;
  bool resetAfterAnswer_ = false;
  bool endSent_ = false;
  bool answered_ = false;
  bool tunnel_ = false;
  bool submitted_ = false;
  std::function<void()> onGone_;
};

}  // namespace sidecar::http
