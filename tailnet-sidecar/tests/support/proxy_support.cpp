/*
 * Gives proxy tests both ends of a real connection. RunningServer accepts on a LoopbackListener
 * and serves on its own thread, while Client blocks the test thread and drives its socket through
 * a private io_context. What the server thread shares with the test, such as who-is entries, log
 * lines and the result of serve(), is guarded by a mutex. Client keeps bytes it has read but not
 * yet handed out in buffered, so its read calls can be mixed on one connection. The string helpers
 * at the end take raw HTTP text apart for assertions.
 */
#include "support/proxy_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace sidecar::testing {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kSafety = std::chrono::seconds(30);  // a net, never a measure
}  // namespace

TestCert::TestCert() {
  certFile = dir.path() + "/cert.pem";
  keyFile = dir.path() + "/key.pem";
  // The key is written without a passphrase (-nodes), so serverContext() can load it unattended.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                    std::string(kDNSName) + " -addext subjectAltName=DNS:" + kDNSName +
                    ",IP:127.0.0.1,IP:::1 -keyout " + keyFile + " -out " + certFile + " >/dev/null 2>&1";
  // The tool's output is discarded, so its exit status is the only sign of failure; throwing here
  // stops a test from going on without a certificate.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

// Both files are read during this call, and each call builds a fresh context.
std::shared_ptr<asio::ssl::context> TestCert::serverContext() const {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certFile);
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem);
  return ctx;
}

// Port 0 asks for a free port. port_ is declared after acceptor_, so the listener is already bound
// when the number is read, and the copy stays available after close().
LoopbackListener::LoopbackListener(asio::io_context& ioc, std::shared_ptr<asio::ssl::context> tls,
                                   std::string address)
    : acceptor_(ioc, tcp::endpoint(asio::ip::make_address(address), 0)), tls_(std::move(tls)),
      port_(acceptor_.local_endpoint().port()) {}

asio::awaitable<sidecar::http::Result<tcp::socket>> LoopbackListener::accept() {
  auto [ec, s] = co_await acceptor_.async_accept(kTuple);
  // Closing the acceptor completes a pending accept with an error, which reaches the server as a
  // Result and not as an exception.
  if (ec) co_return sidecar::http::Error{"accept: " + ec.message()};
  co_return std::move(s);
}

void LoopbackListener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

// Takes the lock because a test may add entries while the server thread looks them up. A second
// add for the same IP replaces the first.
void WhoIsTable::add(const std::string& ip, tailnet_node::WhoIs who) {
  std::lock_guard lock(mu_);
  byIP_[ip] = std::move(who);
}

// Only whoIs() is backed by data; the other client calls answer with an error.
asio::awaitable<tailnet_node::Result<tailnet_node::Status>> WhoIsTable::status() { co_return tailnet_node::Error{"not here"}; }
asio::awaitable<tailnet_node::Result<tailnet_node::LoginProfile>> WhoIsTable::currentProfile() {
  co_return tailnet_node::Error{"not here"};
}
asio::awaitable<tailnet_node::Result<void>> WhoIsTable::startLoginInteractive() { co_return tailnet_node::Error{"not here"}; }
asio::awaitable<tailnet_node::Result<std::unique_ptr<tailnet_node::BusWatcher>>> WhoIsTable::watchIPNBus(unsigned) {
  co_return tailnet_node::Error{"not here"};
}

asio::awaitable<tailnet_node::Result<tailnet_node::WhoIs>> WhoIsTable::whoIs(std::string remoteAddr) {
  // Lookups that find nothing are counted too.
  ++calls_;
  auto host = remoteAddr.substr(0, remoteAddr.rfind(':'));
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::lock_guard lock(mu_);
  auto it = byIP_.find(host);
  if (it == byIP_.end()) co_return tailnet_node::Error{"404 Not Found: no match for IP:port"};
  co_return it->second;
}

// Leaves node.tags empty, which is what sets this answer apart from taggedNode().
tailnet_node::WhoIs untaggedOwner(std::string picture) {
  tailnet_node::WhoIs w;
  w.node.name = "laptop.devnet.ts.net.";
  w.userProfile.loginName = "owner@example.com";
  w.userProfile.displayName = "Dev Owner";
  w.userProfile.profilePicURL = std::move(picture);
  return w;
}

tailnet_node::WhoIs taggedNode() {
  tailnet_node::WhoIs w;
  w.node.name = "ci.devnet.ts.net.";
  w.node.tags = {"tag:ci"};
  w.userProfile.loginName = "tagged-devices";
  w.userProfile.displayName = "Tagged Devices";
  return w;
}

// The returned function holds a pointer to this object, so the LogLines must outlive whatever
// writes through it. Each line is copied, as the view may not last beyond the call.
sidecar::Writer LogLines::writer() {
  return [this](std::string_view line) -> tailnet_node::Result<void> {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  };
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Searches a copy taken under the lock, so writers aren't held up. A match has to lie within one
// line.
bool LogLines::contains(const std::string& text) const {
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

RunningServer::RunningServer(std::shared_ptr<sidecar::http::Handler> handler, std::shared_ptr<asio::ssl::context> tls,
                             std::string address)
    : listener_(std::make_unique<LoopbackListener>(ioc_, std::move(tls), std::move(address))),
      server_(std::make_unique<sidecar::http::Server>(ioc_.get_executor(), std::move(handler))) {
  // The coroutine takes self as a parameter and captures nothing: captures would live in this
  // local lambda, which is gone once the constructor returns, while the coroutine goes on running.
  auto serve = [](RunningServer* self) -> asio::awaitable<void> {
    auto r = co_await self->server_->serve(*self->listener_);
    std::lock_guard lock(self->mu_);
    self->served_ = std::move(r);
  };
  // Spawned before the thread starts, so io_context::run() finds work and doesn't return straight
  // away.
  asio::co_spawn(ioc_, serve(this), [](std::exception_ptr) {});
  thread_ = std::thread([this] {
    // An exception thrown by a handler leaves run(), which may simply be called again. The test is
    // marked as failed, but the remaining connections are still served, so the client side doesn't
    // hang.
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (...) {
        ADD_FAILURE() << "an exception escaped io_context::run";
      }
    }
  });
}

RunningServer::~RunningServer() {
  // Server and listener are torn down on the thread that uses them. The join comes last, so no
  // handler is running when the members are destroyed.
  asio::post(ioc_, [this] {
    server_.reset();
    listener_->close();
  });
  // Let the closed connections unwind, then stop.
  asio::post(ioc_, [this] { ioc_.stop(); });
  thread_.join();
}

// Must be called from a thread other than the server's, which would otherwise wait for itself. The
// promise lives on this stack frame, and waiting for the future keeps it alive until the coroutine
// has set it. The time allowed is counted from when the coroutine starts on the server thread.
sidecar::http::Result<void> RunningServer::shutdown(std::chrono::milliseconds within) {
  std::promise<sidecar::http::Result<void>> done;
  auto run = [](RunningServer* self, std::chrono::milliseconds w,
                std::promise<sidecar::http::Result<void>>* p) -> asio::awaitable<void> {
    auto r = co_await self->server_->shutdown(std::chrono::steady_clock::now() + w);
    p->set_value(std::move(r));
  };
  asio::co_spawn(ioc_, run(this, within, &done), [](std::exception_ptr) {});
  return done.get_future().get();
}

std::optional<sidecar::http::Result<void>> RunningServer::served() {
  std::lock_guard lock(mu_);
  return served_;
}

// Order matters here: the stream is built from ioc and ctx, so both are declared before it and
// destroyed after it.
struct Client::Impl {
  asio::io_context ioc;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> s{ioc, ctx};
  bool tls;

  // Makes one asynchronous operation blocking. start() launches it with a handler that sets done,
  // and the context then runs until the handler has fired or the safety time is over. In the
  // second case the socket is closed, which completes the operation with an error, and run() lets
  // that handler finish: it refers to locals of the caller and must not be left pending.
  template <class Start>
  void run(Start start) {
    bool done = false;
    start(done);
    // A context that ran out of work stays stopped, and without a restart the next operation would
    // never be run.
    ioc.restart();
    ioc.run_for(kSafety);
    if (!done) {
      boost::system::error_code ignored;
      s.next_layer().close(ignored);
      ioc.restart();
      ioc.run();
    }
  }
};

// Connecting and the handshake are synchronous and throw on failure. With a null cert the server's
// certificate isn't verified.
Client::Client(std::uint16_t port, bool tls, const TestCert* cert, std::string address) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  // A self-signed certificate is its own issuer, so loading it as trusted is enough to verify the
  // server.
  if (cert) impl_->ctx.load_verify_file(cert->certFile);
  impl_->s.next_layer().connect(tcp::endpoint(asio::ip::make_address(address), port));
  impl_->s.next_layer().set_option(tcp::no_delay(true));
  if (tls) {
    // The server name is sent in the first handshake message, so it has to be set before
    // handshake().
    SSL_ctrl(impl_->s.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(kDNSName));
    impl_->s.set_verify_mode(cert ? asio::ssl::verify_peer : asio::ssl::verify_none);
    impl_->s.handshake(asio::ssl::stream_base::client);
  }
}

Client::~Client() = default;

// Returns once the bytes are written or the write has ended in an error; the error itself isn't
// passed on.
void Client::send(const std::string& bytes) {
  boost::system::error_code ec;
  impl_->run([&](bool& done) {
    auto h = [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    };
    if (impl_->tls)
      asio::async_write(impl_->s, asio::buffer(bytes), h);
    else
      asio::async_write(impl_->s.next_layer(), asio::buffer(bytes), h);
  });
}

// The end of the stream, an error and the safety time-out all look like 0 to the caller. After a
// time-out the socket is closed, so later reads give 0 as well.
std::size_t Client::readSome(char* buf, std::size_t n) {
  std::size_t got = 0;
  impl_->run([&](bool& done) {
    auto h = [&](boost::system::error_code, std::size_t k) {
      got = k;
      done = true;
    };
    if (impl_->tls)
      impl_->s.async_read_some(asio::buffer(buf, n), h);
    else
      impl_->s.next_layer().async_read_some(asio::buffer(buf, n), h);
  });
  return got;
}

std::string Client::readAll() {
  // Starts with what earlier reads left over, so no bytes are lost when the calls are mixed.
  std::string out = std::move(buffered);
  buffered.clear();
  char buf[65536];
  for (;;) {
    auto n = readSome(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Consumes nothing: the text and whatever arrived after it stay in buffered for the next call. If
// the connection ends first, the result lacks the text, so the caller has to check.
std::string Client::readUntil(const std::string& text) {
  char buf[65536];
  while (buffered.find(text) == std::string::npos) {
    auto n = readSome(buf, sizeof buf);
    if (n == 0) break;
    buffered.append(buf, n);
  }
  return buffered;
}

std::string Client::readResponse() {
  readUntil("\r\n\r\n");
  auto end = buffered.find("\r\n\r\n");
  // The connection ended within the head; the fragment is handed out and the buffer emptied.
  if (end == std::string::npos) return std::exchange(buffered, {});
  auto head = buffered.substr(0, end + 4);
  std::size_t total = end + 4;
  auto cl = headerOf(head, "Content-Length");
  char buf[65536];
  if (!cl.empty()) {
    // total covers head and body: with the blank line ending at byte 40 and Content-Length 5,
    // reading goes on until 45 bytes are there.
    total += std::stoull(cl);
    while (buffered.size() < total) {
      auto n = readSome(buf, sizeof buf);
      if (n == 0) break;
      buffered.append(buf, n);
    }
  } else if (headerOf(head, "Transfer-Encoding") == "chunked") {
    readUntil("\r\n0\r\n\r\n");
    // The search starts at the head's closing blank line, so that an empty body is found too. For
    // "\r\n\r\n0\r\n\r\n" the marker begins at end + 2, and its 7 bytes bring total to end + 9:
    // the head plus the 5 bytes of the last chunk.
    auto e = buffered.find("\r\n0\r\n\r\n", end);
    total = e == std::string::npos ? buffered.size() : e + 7;
  } else if (statusOf(head) / 100 != 1 && statusOf(head) != 204 && statusOf(head) != 304) {
    return readAll();
  }
  // A connection cut short leaves fewer bytes than announced. Anything beyond total, such as the
  // final answer after a 100, stays buffered for the next call.
  total = std::min(total, buffered.size());
  auto out = buffered.substr(0, total);
  buffered.erase(0, total);
  return out;
}

// Closes the TCP socket directly, without a TLS closing handshake.
void Client::close() {
  boost::system::error_code ignored;
  impl_->s.next_layer().close(ignored);
}

int statusOf(const std::string& bytes) {
  // "HTTP/1.1 200" is 12 characters and the code starts at offset 9; atoi stops at the space after
  // it.
  if (bytes.size() < 12 || bytes.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(bytes.c_str() + 9);
}

// A chunked body is returned as sent, with its chunk sizes.
std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string headerOf(const std::string& response, const std::string& name) {
  auto end = response.find("\r\n\r\n");
  std::istringstream in(response.substr(0, end));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    // A name can match only if the colon comes right after as many characters as it has; this also
    // skips the status line, which normally has no colon. The first matching header wins, and a
    // missing one looks the same as an empty one.
    if (colon == std::string::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    auto v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  return {};
}

std::size_t rssBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  // The second field of statm counts resident pages, so 1000 pages of 4096 bytes give 4096000. If
  // the file can't be read the result is 0.
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace sidecar::testing
