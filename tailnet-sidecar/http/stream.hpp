#pragma once
// One byte stream, plain TCP or TLS over TCP, behind one interface so that the
// server, the backend pool and the tunnel are written once.
//
// Threads: the stream's executor only. At most one read and one write may be
// pending at a time (the TLS stream's rule: OpenSSL's state is not to be
// entered twice).

#include "http/limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sidecar::http {

namespace asio = boost::asio;
using boost::system::error_code;

struct IoResult {
  error_code ec;
  std::size_t bytes = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Fewer bytes than asked are normal; end of stream is an error code
  // (asio::error::eof, or ssl::error::stream_truncated without close_notify).
  virtual asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<error_code> writeAll(asio::const_buffer buf) = 0;
  // Several buffers in one go (one system call for plain TCP); `bytes` says
  // how much was taken before a failure.
  virtual asio::awaitable<IoResult> writeGather(std::span<const asio::const_buffer> bufs) = 0;
  // Ends our sending side at the TCP level; reads stay possible (a tunnel's
  // half close).
  virtual void shutdownWrite() = 0;
  // An orderly end: TLS close_notify under a short deadline, then close.
  virtual asio::awaitable<void> gracefulClose() = 0;
  // The TLS handshake (the role chosen when the stream was made); nothing for plain TCP.
  virtual asio::awaitable<error_code> handshake() = 0;
  // Abortive; cancels pending operations. Idempotent.
  virtual void close() = 0;
  // Ends the pending read and write with operation_aborted; the stream stays
  // usable (a deadline's answer can still be written).
  virtual void cancel() = 0;
  // The protocol ALPN selected in the handshake ("" for none, or plain TCP).
  virtual std::string_view negotiatedProtocol() const = 0;
  virtual asio::ip::tcp::socket& socket() = 0;
  // Called now and then while the stream lives: gives back buffers a busy
  // stream keeps (TLS records) when the stream has not been used since the
  // last call, so that an idle connection holds little.
  virtual void releaseIdleBuffers() {}
  // The TCP socket whose readiness is this stream's alone (plain and TLS
  // streams), so that waiting on it tells of this stream's peer; null where
  // several streams share one connection.
  virtual asio::ip::tcp::socket* ownSocket() { return nullptr; }
  // A stream that learns of its peer's end without reading (an HTTP/2
  // stream, from its reset) calls `onGone` once then, until it is given an
  // empty function, and says true; the others say false and are watched by
  // reading.
  virtual bool notifyGone(std::function<void()> onGone) {
    (void)onGone;
    return false;
  }
};

std::unique_ptr<Stream> makePlainStream(asio::ip::tcp::socket socket);

// TCP_NODELAY, as every stream's socket has it.
void setNoDelay(asio::ip::tcp::socket& s);

// TLS, server side; handshake() before use. OpenSSL reads and writes the
// socket itself (tls_stream.cpp); cancel() and close() act as on a plain one.
std::unique_ptr<Stream> makeServerTLSStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx);

// TLS, client side: SNI (names only) and the certificate checked against `host`.
std::unique_ptr<Stream> makeClientTLSStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                            const std::string& host);

// Buffered reading over a stream: bytes read but not yet used stay here, so a
// pipelined request or an upgrade's first frames are never lost.
class Reader {
 public:
  explicit Reader(Stream& s) : stream_(&s) {}
  std::string_view pending() const { return std::string_view(data_.get() + begin_, end_ - begin_); }
  void consume(std::size_t n);
  // Reads once more (at most `most` bytes) onto the pending bytes.
  asio::awaitable<error_code> fill(std::size_t most = kReadChunkBytes);
  Stream& stream() { return *stream_; }
  // When the last read brought bytes (the reader's creation before that):
  // deadlines on a body's progress look here.
  std::chrono::steady_clock::time_point lastProgress() const { return lastProgress_; }

 private:
  // Room for one more read after the pending bytes, moving them to the front
  // or growing as needed; never zero-filled (a read overwrites it anyway).
  void reserveTail(std::size_t n);

  Stream* stream_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
};

// "ip:port", with brackets for IPv6 ("[::1]:443").
std::string formatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace sidecar::http
