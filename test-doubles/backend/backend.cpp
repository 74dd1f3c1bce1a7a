/*
 * Serves scripted HTTP answers from a single io_context thread. An accept loop starts one session
 * coroutine per connection; each session reads a request to its end, logs it, then picks the
 * answer by path. Some routes write their own bytes and then either end the session or go on to
 * the next request, while the rest fill in a status, extra header lines and a body for the shared
 * answer at the bottom of the loop. The log is shared with calling threads under a mutex; the
 * release flag and its timer are touched on the io_context thread, so outside calls reach them
 * through post.
 */
#include "backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cctype>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>

namespace test_backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a session can end
// quietly with co_return when its peer goes away.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool sameName(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Returns the first match as written, without percent-decoding. A missing key and a key without
// "=" both give an empty string: in "/download?bytes=5&chunked", bytes gives "5" and chunked gives
// "".
std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }
}  // namespace

// The i / 251 term shifts the sequence so that it does not simply repeat every 26 bytes: offset 0
// gives 'a', 1 gives 'h', and 251 gives 'q' where i * 7 alone would give 'p'.
char patternByte(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

// Feeding the result back in as `sum` makes the total independent of how the stream was cut into
// pieces. From 0, "ab" gives 97 * 31 + 98 = 3105; overflow wraps modulo 2^64.
std::uint64_t patternSum(std::uint64_t sum, const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(data[i]);
  return sum;
}

std::vector<std::string> Recorded::values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) out.push_back(v);
  return out;
}

struct Backend::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Used as a condition variable: it never expires by itself, and cancelling it wakes every
  // coroutine waiting on it.
  asio::steady_timer released{ioc, std::chrono::steady_clock::time_point::max()};
  bool isReleased = false;
  std::string fixedBody;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Recorded> log;
  bool keepLog = true;  // set before the first session starts
  std::atomic<std::size_t> accepted{0};
  std::atomic<bool> stopping{false};

  // The flags are checked before each wait because a cancel wakes only those already waiting.
  // Since isReleased is never reset, streams that arrive after a release do not pause at all.
  asio::awaitable<void> waitReleased() {
    while (!isReleased && !stopping) co_await released.async_wait(kTuple);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++accepted;
      // Sessions hold a plain pointer: the io_context they run in is ours.
      asio::co_spawn(ioc, session(this, std::move(s)), [](std::exception_ptr) {});
    }
  }

  // Takes the data by value so that the bytes live in this coroutine's frame until the write
  // completes. The returned code tests true on failure, hence the callers' `if (co_await
  // writeRaw(...)) co_return;`.
  static asio::awaitable<error_code> writeRaw(tcp::socket& s, std::string data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kTuple);
    (void)n;
    co_return ec;
  }

  static asio::awaitable<void> session(Impl* self, tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    // Lives outside the request loop because a read may take in bytes of the next request, which
    // must still be there on the next pass.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::buffer_body> p;
      // Beast's default limit for request bodies would refuse large uploads.
      p.body_limit(boost::none);
      // Heads as large as the sidecar lets through (64 KiB is Beast's safe most).
      p.header_limit(64 * 1024);
      auto [hec, hn] = co_await http::async_read_header(s, buf, p, kTuple);
      (void)hn;
      // Also the normal way out, when the client closes a kept-alive connection.
      if (hec) co_return;
      Recorded rec;
      auto& req = p.get();
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      std::vector<char> chunk(64 * 1024);
      // Streams the body through one 64 KiB chunk, so memory stays flat for any upload size. Beast
      // lowers body().size to the space left over, so both fields must be set again on each pass;
      // need_buffer only means that the chunk is full.
      while (!p.is_done()) {
        req.body().data = chunk.data();
        req.body().size = chunk.size();
        auto [ec, n] = co_await http::async_read(s, buf, p, kTuple);
        (void)n;
        if (ec && ec != http::error::need_buffer) co_return;
        auto got = chunk.size() - req.body().size;
        if (rec.bodyStart.size() < 1024)
          rec.bodyStart.append(chunk.data(), std::min<std::size_t>(got, 1024 - rec.bodyStart.size()));
        rec.bodySum = patternSum(rec.bodySum, chunk.data(), got);
        rec.bodyBytes += got;
      }
      auto path = pathOf(rec.target);
      // Logged after the whole body and before any answer, so a client that has its answer will
      // find its request in the log. An upload that breaks off is not recorded.
      if (self->keepLog) {
        std::lock_guard lock(self->mu);
        self->log.push_back(rec);
      }
      bool keep = req.keep_alive();
      // A HEAD answer has the GET's head and no body (a body would be read
      // as the start of the next answer on a reused connection).
      const bool headOnly = req.method() == http::verb::head;

      if (path == "/ws") {
        // The socket is moved into the WebSocket stream, so this branch can only end the session,
        // never return to the request loop.
        beast::websocket::stream<tcp::socket> ws(std::move(s));
        auto [aec] = co_await ws.async_accept(req, kTuple);
        if (aec) co_return;
        for (;;) {
          beast::flat_buffer msg;
          auto [rec2, n] = co_await ws.async_read(msg, kTuple);
          (void)n;
          if (rec2) co_return;
          // Echoes with the type received, text as text and binary as binary.
          ws.text(ws.got_text());
          auto [wec, wn] = co_await ws.async_write(msg.data(), kTuple);
          (void)wn;
          if (wec) co_return;
        }
      }
      if (path == "/reset") {
        // Linger with a zero time-out makes close() send a reset instead of an orderly end.
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
        co_return;
      }
      if (path == "/garbage") {
        co_await writeRaw(s, "garbage\r\n\r\n");
        co_return;
      }
      if (path == "/stall") {
        co_await self->waitReleased();
        co_return;
      }
      if (path == "/h2c") {
        co_await writeRaw(s, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
        co_return;
      }
      if (path == "/sse") {
        // The chunk sizes are hand-counted hex: "data: first" plus two line feeds is 13 bytes, d,
        // and the second event is 14, e. Changing a text means changing its size.
        if (co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "d\r\ndata: first\n\n\r\n"))
          co_return;
        co_await self->waitReleased();
        if (co_await writeRaw(s, "e\r\ndata: second\n\n\r\n0\r\n\r\n")) co_return;
        if (!keep) co_return;
        continue;
      }
      if (path == "/close") {
        co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
        s.shutdown(tcp::socket::shutdown_send);
        co_return;
      }
      std::string head;
      std::string body;
      if (path == "/download") {
        std::uint64_t n = 0;
        auto v = queryValue(rec.target, "bytes");
        // With no digits to parse, n stays 0 and the download is empty.
        std::from_chars(v.data(), v.data() + v.size(), n);
        bool chunked = queryValue(rec.target, "chunked") == "1";
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        h += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(n) + "\r\n\r\n";
        if (co_await writeRaw(s, h)) co_return;
        // The head above already carries the full length, as a GET's would; only the bytes are
        // left out.
        if (headOnly) n = 0;
        std::uint64_t off = 0;
        std::string piece;  // reused: a download must not churn memory
        // Sends pieces of at most 64 KiB: for n = 100000, one of 65536 bytes (chunk size "10000")
        // and one of 34464 ("86a0").
        while (off < n) {
          auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - off, 64 * 1024));
          piece.clear();
          if (chunked) {
            char hex[20];
            auto r = std::to_chars(hex, hex + sizeof hex, len, 16);
            piece.append(hex, r.ptr);
            piece += "\r\n";
          }
          auto at = piece.size();
          piece.resize(at + len);
          // Counts from the start of the download, so the pattern runs on across pieces.
          for (std::size_t i = 0; i < len; ++i) piece[at + i] = patternByte(off + i);
          if (chunked) piece += "\r\n";
          off += len;
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(piece), kTuple);
          (void)wn;
          if (wec) co_return;
        }
        if (chunked && !headOnly && co_await writeRaw(s, "0\r\n\r\n")) co_return;
        if (!keep) co_return;
        continue;
      }
      int status = 200;
      std::string extra;
      if (path == "/upload") {
        body = "bytes=" + std::to_string(rec.bodyBytes) + " sum=" + std::to_string(rec.bodySum);
      } else if (path == "/identity") {
        // A page that shows who the sidecar said is asking (never the secret).
        body = "<!doctype html><title>identity</title><pre id=\"who\">";
        for (auto name : {"Tailscale-User-Login", "Tailscale-User-Name", "X-Forwarded-For", "X-Forwarded-Proto"}) {
          auto values = rec.values(name);
          body += std::string(name) + ": " + (values.empty() ? std::string("(none)") : values.front()) + "\n";
        }
        body += "</pre>";
        extra = "Content-Type: text/html; charset=utf-8\r\n";
      } else if (path.rfind("/status/", 0) == 0) {
        // 8 is the length of "/status/"; text that is not a number gives status 0.
        status = std::atoi(path.c_str() + 8);
      } else if (path == "/early-hints") {
        // Only the interim answer goes out here; the final 200 follows through the shared code
        // below.
        if (co_await writeRaw(s, "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")) co_return;
        body = "after hints";
      } else if (path == "/trailers") {
        if (co_await writeRaw(s, "HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "4\r\nbody\r\n0\r\nX-Checksum: 42\r\n\r\n"))
          co_return;
        if (!keep) co_return;
        continue;
      } else {
        body = self->fixedBody;
        extra = "Content-Type: text/plain\r\n";
      }
      head = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra;
      // Neither status has a body, and HTTP forbids Content-Length on a 204.
      if (status != 204 && status != 304) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      if (!keep) head += "Connection: close\r\n";
      // Built before the co_await: g++ 12 frees a conditional's temporary in a
      // co_await expression twice.
      std::string answer = head + "\r\n";
      if (!headOnly) answer += body;
      if (co_await writeRaw(s, std::move(answer))) co_return;
      if (!keep) co_return;
    }
  }
};

// The socket is bound and listening before the thread starts, so port() is valid and clients can
// connect as soon as this returns. A failed bind throws here, with no thread to clean up yet.
Backend::Backend(std::uint16_t port, std::string fixedBody, std::string address, Recording recording)
    : impl_(std::make_shared<Impl>()) {
  impl_->fixedBody = std::move(fixedBody);
  impl_->keepLog = recording == Recording::kept;
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), [](std::exception_ptr) {});
  // An exception leaves run() but does not stop the io_context, so calling run() again carries on
  // with the other sessions.
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (...) {
        // A failed session must not end the backend.
      }
    }
  });
}

// The shutdown is posted so that the timer and acceptor are not touched while their own thread
// uses them. The join must finish before impl_ goes, as the thread and the sessions hold plain
// pointers to it.
Backend::~Backend() {
  asio::post(impl_->ioc, [impl = impl_] {
    impl->stopping = true;
    impl->released.cancel();
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->ioc.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the socket, so a request for port 0 reports the port the system chose.
std::uint16_t Backend::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<Recorded> Backend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t Backend::connections() const { return impl_->accepted; }

// Returns at once; the held streams move on when the io_context thread gets to the posted work.
void Backend::releaseStreams() {
  asio::post(impl_->ioc, [impl = impl_] {
    impl->isReleased = true;
    impl->released.cancel();
  });
}

// Blocks by joining the serving thread, so it can be called only once; the destructor's joinable()
// check allows for that.
void Backend::wait() { impl_->thread.join(); }

}  // namespace test_backend
