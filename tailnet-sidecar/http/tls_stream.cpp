// TLS with OpenSSL reading and writing the socket itself: each call tries
// OpenSSL first and waits for the socket only when it asks, so a record goes
// from the kernel to OpenSSL and from OpenSSL to the caller's buffer with no
// staging buffer and no composed operation in between.
#include "http/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace sidecar::http {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A peer that never answers our close_notify must not hold the connection.
constexpr auto kCloseNotifyWait = std::chrono::milliseconds(500);
// Gathered pieces up to one record's payload go out as one record.
constexpr std::size_t kRecordBytes = 16384;

// What the socket BIO knows of its descriptor. OpenSSL's own socket BIO
// writes with write(2), which raises SIGPIPE at a peer's reset in any process
// that has not ignored it (tests, benchmarks); ours sends with MSG_NOSIGNAL.
struct SocketIo {
  int fd = -1;
  int lastErrno = 0;
  // The last read found the socket empty or left it so (a read shorter than
  // asked for): until readiness is seen again, another would find nothing.
  bool drained = false;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto n = ::send(io->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  io->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int bioRead(BIO* b, char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto n = ::recv(io->fd, data, static_cast<std::size_t>(len), 0);
  if (n >= 0) {
    io->drained = n > 0 && n < len;
    return static_cast<int>(n);
  }
  io->drained = true;
  io->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Nothing is buffered here: a flush has nothing to do, and the rest (kTLS,
  // pending counts, descriptors) we do not offer.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Made once and never changed after: a table of functions, not state.
const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sidecar socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// SSL_get_error reads the queue, so it must be empty before each call;
// looking costs less than clearing its every slot.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

enum class Want { Nothing, Read, Write };

struct Step {
  Want want = Want::Nothing;
  error_code ec;
};

class TlsStream final : public Stream {
 public:
  enum class Role { Server, Client };

  TlsStream(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx, Role role)
      : ctx_(std::move(ctx)), socket_(std::move(s)), ssl_(SSL_new(ctx_->native_handle())) {
    setNoDelay(socket_);
    error_code ignored;
    socket_.native_non_blocking(true, ignored);
    io_.fd = socket_.native_handle();
    BIO* bio = BIO_new(socketMethod());
    BIO_set_data(bio, &io_);
    SSL_set_bio(ssl_, bio, bio);
    // The record buffers stay while the connection is busy (OpenSSL's
    // release mode would free and allocate both for every request) and go
    // back in releaseIdleBuffers; a record comes in with one read, not a
    // header read and a body read; renegotiation (a way for a peer to make us
    // do handshakes at will) is refused.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    if (role == Role::Server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native() { return ssl_; }

  bool releaseIdleBuffers() override {
    // Only OpenSSL's state is touched, never the socket; it refuses while it
    // holds bytes not yet read.
    bool released = false;
    if (!usedSinceRelease_) {
      released = SSL_free_buffers(ssl_) == 1;
      // Not while a write stalled on it: OpenSSL is given the same bytes again.
      if (!joining_) std::string().swap(gather_);
    }
    usedSinceRelease_ = false;
    return released;
  }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    usedSinceRelease_ = true;
    const auto epoch = cancels_;
    // The next request usually comes after its answer, when the last read
    // has emptied the socket: waiting at once saves a read that would only
    // fail. The wait re-arms the descriptor (or rides one armed since that
    // read), so bytes that came in between are seen.
    if (io_.drained && !SSL_has_pending(ssl_)) {
      if (auto ec = usable(epoch)) co_return IoResult{ec, 0};
      if (auto ec = co_await wait(Want::Read)) co_return IoResult{ec, 0};
    }
    for (;;) {
      if (auto ec = usable(epoch)) co_return IoResult{ec, 0};
      clearErrors();
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) co_return IoResult{{}, n};
      auto step = classify(r);
      if (step.want == Want::Nothing) co_return IoResult{step.ec, 0};
      if (auto ec = co_await wait(step.want)) co_return IoResult{ec, 0};
    }
  }

  asio::awaitable<error_code> writeAll(asio::const_buffer buf) override {
    auto r = co_await writeFrom(static_cast<const char*>(buf.data()), buf.size());
    co_return r.ec;
  }

  asio::awaitable<IoResult> writeGather(std::span<const asio::const_buffer> bufs) override {
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (bufs.size() > 1 && total <= kRecordBytes) {
      // Small pieces (a head and a body piece) make one record, not one each,
      // joined in a buffer of the stream's (one record at most) that stays
      // until the stream idles.
      gather_.clear();
      for (const auto& b : bufs) gather_.append(static_cast<const char*>(b.data()), b.size());
      joining_ = true;
      auto r = co_await writeFrom(gather_.data(), gather_.size());
      joining_ = false;
      co_return r;
    }
    IoResult out;
    for (const auto& b : bufs) {
      auto r = co_await writeFrom(static_cast<const char*>(b.data()), b.size());
      out.bytes += r.bytes;
      if (r.ec) {
        out.ec = r.ec;
        break;
      }
    }
    co_return out;
  }

  asio::awaitable<error_code> handshake() override {
    const auto epoch = cancels_;
    for (;;) {
      if (auto ec = usable(epoch)) co_return ec;
      clearErrors();
      const int r = SSL_do_handshake(ssl_);
      if (r == 1) co_return error_code{};
      auto step = classify(r);
      if (step.want == Want::Nothing) co_return step.ec;
      if (auto ec = co_await wait(step.want)) co_return ec;
    }
  }

  asio::awaitable<void> gracefulClose() override {
    using namespace asio::experimental::awaitable_operators;
    if (socket_.is_open() && SSL_is_init_finished(ssl_)) {
      asio::steady_timer timer(socket_.get_executor(), kCloseNotifyWait);
      auto r = co_await (closeNotify() || timer.async_wait(kTuple));
      (void)r;
    }
    close();
  }

  void shutdownWrite() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    error_code ignored;
    socket_.close(ignored);
  }
  void cancel() override {
    // Also ends an operation whose wait has completed but not yet resumed it.
    ++cancels_;
    error_code ignored;
    socket_.cancel(ignored);
  }
  std::string_view negotiatedProtocol() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
  }
  tcp::socket& socket() override { return socket_; }
  tcp::socket* ownSocket() override { return &socket_; }

 private:
  // Why an operation begun at `epoch` must not go on: the socket is closed
  // (its descriptor number may already be another connection's, so OpenSSL
  // must not touch it) or cancel() came since.
  error_code usable(std::uint64_t epoch) const {
    if (!socket_.is_open()) return asio::error::bad_descriptor;
    if (cancels_ != epoch) return asio::error::operation_aborted;
    return {};
  }

  asio::awaitable<error_code> wait(Want want) {
    auto [ec] = co_await socket_.async_wait(
        want == Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write, kTuple);
    if (!ec && want == Want::Read) io_.drained = false;
    co_return ec;
  }

  // What OpenSSL's answer `r` means; leaves its error queue empty, so that no
  // error is left behind for the next connection served on this thread.
  Step classify(int r) {
    const int sysErr = io_.lastErrno;
    io_.lastErrno = 0;
    const int kind = SSL_get_error(ssl_, r);
    const unsigned long queued = ERR_peek_error();
    if (queued != 0) ERR_clear_error();
    switch (kind) {
      case SSL_ERROR_WANT_READ:
        return {Want::Read, {}};
      case SSL_ERROR_WANT_WRITE:
        return {Want::Write, {}};
      case SSL_ERROR_ZERO_RETURN:  // close_notify
        return {Want::Nothing, asio::error::eof};
      case SSL_ERROR_SYSCALL:
        if (queued != 0) return {Want::Nothing, error_code(static_cast<int>(queued), asio::error::get_ssl_category())};
        if (sysErr != 0) return {Want::Nothing, error_code(sysErr, asio::error::get_system_category())};
        return {Want::Nothing, asio::ssl::error::stream_truncated};
      case SSL_ERROR_SSL:
        // The transport ended without close_notify.
        if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          return {Want::Nothing, asio::ssl::error::stream_truncated};
        return {Want::Nothing, error_code(static_cast<int>(queued), asio::error::get_ssl_category())};
      default:
        return {Want::Nothing, asio::ssl::error::unexpected_result};
    }
  }

  asio::awaitable<IoResult> writeFrom(const char* data, std::size_t size) {
    usedSinceRelease_ = true;
    const auto epoch = cancels_;
    IoResult out;
    while (out.bytes < size) {
      if (auto ec = usable(epoch)) {
        out.ec = ec;
        break;
      }
      clearErrors();
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl_, data + out.bytes, size - out.bytes, &n);
      if (r == 1) {
        out.bytes += n;
        continue;
      }
      auto step = classify(r);
      if (step.want == Want::Nothing) {
        out.ec = step.ec;
        break;
      }
      if (auto ec = co_await wait(step.want)) {
        out.ec = ec;
        break;
      }
    }
    co_return out;
  }

  // Our close_notify, then the peer's (or its end of the connection).
  asio::awaitable<void> closeNotify() {
    const auto epoch = cancels_;
    bool sent = false;
    for (;;) {
      if (usable(epoch)) co_return;
      clearErrors();
      const int r = SSL_shutdown(ssl_);
      if (r == 1) co_return;
      if (r == 0) {
        // Ours is out; the next call waits for the peer's.
        if (sent) co_return;
        sent = true;
        continue;
      }
      auto step = classify(r);
      if (step.want == Want::Nothing) co_return;
      if (co_await wait(step.want)) co_return;
    }
  }

  // The context outlives the SSL object made from it (its callbacks' data
  // lives with it).
  std::shared_ptr<asio::ssl::context> ctx_;
  tcp::socket socket_;
  SocketIo io_;
  SSL* ssl_;
  std::uint64_t cancels_ = 0;
  bool usedSinceRelease_ = true;
  std::string gather_;  // writeGather's pieces of one record
  bool joining_ = false;  // a write of gather_ is under way
};

}  // namespace

std::unique_ptr<Stream> makeServerTLSStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx) {
  return std::make_unique<TlsStream>(std::move(socket), std::move(ctx), TlsStream::Role::Server);
}

std::unique_ptr<Stream> makeClientTLSStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                            const std::string& host) {
  auto s = std::make_unique<TlsStream>(std::move(socket), std::move(ctx), TlsStream::Role::Client);
  SSL* ssl = s->native();
  error_code notLiteral;
  asio::ip::make_address(host, notLiteral);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (notLiteral) {
    // SNI carries names only; an address literal is checked without it.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return s;
}

}  // namespace sidecar::http
