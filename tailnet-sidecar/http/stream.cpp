/*
 * Implements plain TCP and TLS streams, and the buffered Reader above them. One template supplies
 * reading, writing, half close, close and cancel for both kinds; the two classes add what differs,
 * such as the handshake and the orderly end. Failures of reads, writes and handshakes come back as
 * error codes, not exceptions. Reader keeps unread bytes between two offsets of one buffer: fill
 * appends at the end, consume advances the start.
 */
#include "http/stream.hpp"

#include "http/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstring>

namespace sidecar::http {

namespace {

using asio::ip::tcp;
// With the tuple token co_await hands back the error code beside the byte count instead of
// throwing, so bytes moved before a failure are still counted.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A peer that never answers our close_notify must not hold the connection.
constexpr auto kCloseNotifyWait = std::chrono::milliseconds(500);

void noDelay(tcp::socket& s) {
  error_code ignored;
  // Small streamed writes would otherwise wait on Nagle and delayed ACKs.
  s.set_option(tcp::no_delay(true), ignored);
}

// Reading and writing are the same for both kinds; only the ends differ.
template <class S>
class AsioStream : public Stream {
 public:
  template <class... A>
  explicit AsioStream(A&&... args) : s_(std::forward<A>(args)...) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kTuple);
    co_return IoResult{ec, n};
  }
  asio::awaitable<error_code> writeAll(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(s_, buf, kTuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<IoResult> writeGather(std::span<const asio::const_buffer> bufs) override {
    // The span is copied, not what it points to: the buffer array and its bytes must stay alive
    // until this completes.
    auto [ec, n] = co_await asio::async_write(s_, bufs, kTuple);
    co_return IoResult{ec, n};
  }
  void shutdownWrite() override {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    error_code ignored;
    socket().close(ignored);
  }
  void cancel() override {
    error_code ignored;
    // Acts on the TCP socket, which for TLS is also where the layer above waits, so both kinds end
    // their pending operations the same way.
    socket().cancel(ignored);
  }

 protected:
  S s_;
};

class PlainStream final : public AsioStream<tcp::socket> {
 public:
  explicit PlainStream(tcp::socket s) : AsioStream(std::move(s)) { noDelay(s_); }

  asio::awaitable<error_code> handshake() override { co_return error_code{}; }
  std::string_view negotiatedProtocol() const override { return {}; }
  asio::awaitable<void> gracefulClose() override {
    // Nothing here suspends: plain TCP has no closing exchange to wait for.
    shutdownWrite();
    close();
    co_return;
  }
  tcp::socket& socket() override { return s_; }
  tcp::socket* ownSocket() override { return &s_; }
};

// Holds its context: the stream must not outlive the context it was made with.
struct WithContext {
  std::shared_ptr<asio::ssl::context> ctx;
};

// The order of the bases matters: WithContext comes first, so ctx is set before the stream is
// built from *ctx and is released after the stream is gone.
class TlsStream final : private WithContext, public AsioStream<asio::ssl::stream<tcp::socket>> {
 public:
  TlsStream(tcp::socket s, std::shared_ptr<asio::ssl::context> context, asio::ssl::stream_base::handshake_type role)
      : WithContext{std::move(context)}, AsioStream(std::move(s), *ctx), role_(role) {
    noDelay(s_.next_layer());
  }

  asio::ssl::stream<tcp::socket>& tls() { return s_; }

  asio::awaitable<error_code> handshake() override {
    auto [ec] = co_await s_.async_handshake(role_, kTuple);
    co_return ec;
  }
  asio::awaitable<void> gracefulClose() override {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(s_.get_executor(), kCloseNotifyWait);
    // The first to finish cancels the other. Because errors arrive as tuples, a failed shutdown
    // also counts as finished; thrown errors would make || go on waiting for the timer.
    auto r = co_await (s_.async_shutdown(kTuple) || timer.async_wait(kTuple));
    (void)r;
    close();
  }
  tcp::socket& socket() override { return s_.next_layer(); }
  tcp::socket* ownSocket() override { return &s_.next_layer(); }
  std::string_view negotiatedProtocol() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    // The name is borrowed from the SSL object and has no terminating zero, so the view needs the
    // length and is valid only while this stream lives. p stays null when no protocol was
    // selected.
    SSL_get0_alpn_selected(const_cast<asio::ssl::stream<tcp::socket>&>(s_).native_handle(), &p, &n);
    return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
  }

 private:
  asio::ssl::stream_base::handshake_type role_;
};

}  // namespace

std::unique_ptr<Stream> makePlainStream(tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

std::unique_ptr<Stream> makeServerTLSStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx) {
  return std::make_unique<TlsStream>(std::move(socket), std::move(ctx), asio::ssl::stream_base::server);
}

std::unique_ptr<Stream> makeClientTLSStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                            const std::string& host) {
  auto s = std::make_unique<TlsStream>(std::move(socket), std::move(ctx), asio::ssl::stream_base::client);
  error_code notLiteral;
  asio::ip::make_address(host, notLiteral);
  // SNI carries names only; an address literal is checked without it.
  if (notLiteral)
    SSL_ctrl(s->tls().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
  // Both settings must be in place before handshake(), which is where the certificate is checked.
  s->tls().set_verify_mode(asio::ssl::verify_peer);
  s->tls().set_verify_callback(asio::ssl::host_name_verification(host));
  return s;
}

void Reader::consume(std::size_t n) {
  // Clamped, so asking for more than is pending just empties the buffer. Once empty, both offsets
  // return to 0 and the next fill has the whole capacity without moving anything.
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

// Keeps begin_ <= end_ <= capacity_. Example: capacity 100, begin 60, end 90, n 50. The tail is
// 10, but the 30 used bytes plus 50 fit in 100, so they move to the front. With n 80 they need
// 110, and the buffer grows to 200.
void Reader::reserveTail(std::size_t n) {
  if (capacity_ - end_ >= n) return;
  auto used = end_ - begin_;
  if (capacity_ >= used + n && begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, used);
  } else {
    auto bigger = std::max(capacity_ * 2, used + n);
    auto fresh = std::make_unique_for_overwrite<char[]>(bigger);
    // On the first call there is no old buffer to copy from.
    if (used > 0) std::memcpy(fresh.get(), data_.get() + begin_, used);
    data_ = std::move(fresh);
    capacity_ = bigger;
  }
  begin_ = 0;
  end_ = used;
}

asio::awaitable<error_code> Reader::fill(std::size_t most) {
  // This may move or replace the buffer, so a view taken from pending() earlier must not be used
  // after a fill.
  reserveTail(most);
  auto r = co_await stream_->readSome(asio::buffer(data_.get() + end_, std::min(most, capacity_ - end_)));
  // Counted before the error is returned, so bytes that arrive together with an error stay
  // pending.
  end_ += r.bytes;
  if (r.bytes > 0) lastProgress_ = std::chrono::steady_clock::now();
  co_return r.ec;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  // Appended piece by piece: g++ 12 at -O2 misjudges the bounds of the
  // chained operator+ form and warns.
  const auto a = ep.address();
  std::string out;
  if (a.is_v6()) out += '[';
  out += a.to_string();
  if (a.is_v6()) out += ']';
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

}  // namespace sidecar::http
