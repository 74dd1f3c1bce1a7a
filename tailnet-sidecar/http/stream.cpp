/*
 * Carries bytes over a plain TCP socket behind the common stream interface, and buffers reads so
 * that callers can use them in pieces. A reader's fill makes room, awaits one read from its stream
 * and appends what came; callers then look at the pending bytes and consume what they used. A fill
 * may move or replace the buffer, so a view of pending bytes taken before it must not be used
 * afterwards.
 */
#include "http/stream.hpp"

#include "http/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>

namespace sidecar::http {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class PlainStream final : public Stream {
 public:
  explicit PlainStream(tcp::socket s) : s_(std::move(s)) { setNoDelay(s_); }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kTuple);
    co_return IoResult{ec, n};
  }
  asio::awaitable<error_code> writeAll(asio::const_buffer buf) override {
    // Finishes only once the whole buffer is sent or an error occurs; the caller keeps the bytes
    // alive until then.
    auto [ec, n] = co_await asio::async_write(s_, buf, kTuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<IoResult> writeGather(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(s_, bufs, kTuple);
    co_return IoResult{ec, n};
  }
  void shutdownWrite() override {
    error_code ignored;
    s_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    error_code ignored;
    s_.close(ignored);
  }
  void cancel() override {
    error_code ignored;
    s_.cancel(ignored);
  }
  asio::awaitable<error_code> handshake() override { co_return error_code{}; }
  std::string_view negotiatedProtocol() const override { return {}; }
  asio::awaitable<void> gracefulClose() override {
    shutdownWrite();
    close();
    co_return;
  }
  tcp::socket& socket() override { return s_; }
  tcp::socket* ownSocket() override { return &s_; }

 private:
  tcp::socket s_;
};

}  // namespace

void setNoDelay(tcp::socket& s) {
  error_code ignored;
  // Small streamed writes would otherwise wait on Nagle and delayed ACKs.
  s.set_option(tcp::no_delay(true), ignored);
}

std::unique_ptr<Stream> makePlainStream(tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

void Reader::consume(std::size_t n) {
  // Clamped: consuming more than is pending just empties the buffer. Both offsets then return to
  // zero, so the next read gets the full capacity without a move.
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

// With capacity 100 and bytes 60 to 90 pending, a request for 50 slides the 30 bytes to the front
// (80 fit); a request for 80 needs 110, so the buffer doubles to 200.
void Reader::reserveTail(std::size_t n) {
  if (capacity_ - end_ >= n) return;
  auto used = end_ - begin_;
  if (capacity_ >= used + n && begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, used);
  } else {
    auto bigger = std::max(capacity_ * 2, used + n);
    auto fresh = std::make_unique_for_overwrite<char[]>(bigger);
    if (used > 0) std::memcpy(fresh.get(), data_.get() + begin_, used);
    data_ = std::move(fresh);
    capacity_ = bigger;
  }
  begin_ = 0;
  end_ = used;
}

asio::awaitable<error_code> Reader::fill(std::size_t most) {
  reserveTail(most);
  auto r = co_await stream_->readSome(asio::buffer(data_.get() + end_, std::min(most, capacity_ - end_)));
  // Bytes count even when an error came with them; only a read that brought some moves the
  // progress time.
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
