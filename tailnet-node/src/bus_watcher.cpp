/*
 * Opens a long-lived HTTP request to the daemon and turns its body into notifications, one per
 * line. openBusWatcher() sends the request and reads the head under a deadline, then hands the
 * connection and the half-used parser to a BusWatcherImpl. Its next() takes a line from the
 * LineSplitter if one is waiting and otherwise reads another chunk from the socket. Failures pass
 * through fail(), which closes the socket and stores the error for later calls.
 */
#include "bus_watcher.hpp"

#include "decode.hpp"
#include "guard.hpp"
#include "limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>

namespace tailnet_node::detail {

namespace http = beast::http;
// Makes operations return their error code instead of throwing, since several codes are ordinary
// events here.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// With "a\n\r\nbc" pending, the first call returns "a". The second skips the line that holds only
// a CR, finds no further line feed, cuts the buffer down to "bc" and returns nothing until more
// bytes are appended.
std::optional<std::string> LineSplitter::next() {
  for (;;) {
    auto nl = pending_.find('\n', std::max(start_, scanned_));
    if (nl == std::string::npos) {
      scanned_ = pending_.size();
      // Keep the buffer from growing with consumed lines.
      if (start_ > 0) {
        pending_.erase(0, start_);
        // Erasing moves the remaining bytes to the front, so the scan position has to move back by
        // the same amount.
        scanned_ -= start_;
        start_ = 0;
      }
      return std::nullopt;
    }
    std::string line = pending_.substr(start_, nl - start_);
    start_ = scanned_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return line;
  }
}

// Meant to be called once next() has returned nothing, so what remains is a single unfinished
// line. The buffer is emptied, and a second call returns nothing.
std::optional<std::string> LineSplitter::rest() {
  std::string line = pending_.substr(start_);
  pending_.clear();
  start_ = scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A tail of blanks counts as no line, whereas next() drops only lines that are empty.
  if (line.find_first_not_of(" \t\r") == std::string::npos) return std::nullopt;
  return line;
}

namespace {

class BusWatcherImpl final : public BusWatcher {
 public:
  BusWatcherImpl(std::unique_ptr<LocalConnection> conn, std::unique_ptr<http::response_parser<http::buffer_body>> parser,
                 ExitProbe exitProbe)
      : conn_(std::move(conn)), parser_(std::move(parser)), exitProbe_(std::move(exitProbe)), lines_(kMaxBusLine) {}

  ~BusWatcherImpl() override { close(); }

  asio::awaitable<Result<Notification>> next() override { return guard("", readNext()); }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    // Closing the socket makes a pending read complete with an error; readNext() then sees closed_
    // and reports the close, not the socket error.
    conn_->stream.socket().close(ignored);
  }

 private:
  // The order of checks matters: a stored failure comes first, then lines already buffered, and
  // only then the socket. One chunk can hold several lines, which later calls return without
  // reading.
  asio::awaitable<Result<Notification>> readNext() {
    for (;;) {
      if (failure_) co_return *failure_;
      if (closed_) co_return fail(Error{"watcher closed"});
      if (auto line = lines_.next()) co_return decoded(*line);
      // next() has just removed the complete lines, so only the unfinished one is measured against
      // the limit.
      if (lines_.overflowed()) co_return fail(Error{"notification line longer than the limit"});
      if (parser_->is_done()) {
        if (auto line = lines_.rest()) co_return decoded(*line);
        co_return fail(co_await endedError());
      }
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      // read_some: a notification must not wait for the buffer to fill.
      auto [ec, n] = co_await http::async_read_some(conn_->stream, conn_->buffer, *parser_, tuple_awaitable);
      // The parser lowers body.size to the space left over: if 100 bytes arrive in the 65536-byte
      // chunk, it is 65436 and the difference is 100. This runs before the error checks so that
      // bytes delivered along with an error are kept.
      lines_.append(std::string_view(chunk_.data(), chunk_.size() - body.size));
      // The parser has filled the chunk and wants a new one, which is no failure.
      if (ec == http::error::need_buffer) continue;
      if (closed_) co_return fail(Error{"watcher closed"});
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        // Lines that arrived with the end still count; the next call ends.
        if (auto line = lines_.next()) co_return decoded(*line);
        if (auto line = lines_.rest()) co_return decoded(*line);
        co_return fail(co_await endedError());
      }
      if (ec) co_return fail(Error{describe(ec, std::chrono::milliseconds(0))});
    }
  }

  // A line that cannot be decoded ends the watcher for good, as fail() stores the error.
  Result<Notification> decoded(const std::string& line) {
    auto n = decodeNotification(line);
    if (!n) return fail(n.error());
    return n;
  }

  Error fail(Error e) {
    failure_ = e;
    boost::system::error_code ignored;
    conn_->stream.socket().close(ignored);
    return e;
  }

  // A daemon that exits closes the stream a moment before its exit is seen.
  asio::awaitable<Error> endedError() {
    // The probe is asked before the first wait, so an exit already noticed costs no delay. Without
    // a probe, or when kExitNoticeWait runs out, the plain message is used.
    if (exitProbe_) {
      asio::steady_timer timer(conn_->stream.get_executor());
      for (auto waited = std::chrono::milliseconds(0); waited < kExitNoticeWait; waited += kReapPollInterval) {
        if (auto how = exitProbe_()) co_return Error{"tailscaled exited (" + *how + ")"};
        timer.expires_after(kReapPollInterval);
        co_await timer.async_wait(tuple_awaitable);
      }
    }
    co_return Error{"stream ended"};
  }

  std::unique_ptr<LocalConnection> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  ExitProbe exitProbe_;
  LineSplitter lines_;
  std::array<char, 64 * 1024> chunk_{};
  std::optional<Error> failure_;
  bool closed_ = false;
};

// The body of an error answer, bounded, under the head's deadline.
asio::awaitable<std::string> readErrorBody(LocalConnection& c, http::response_parser<http::buffer_body>& parser) {
  std::string text;
  std::array<char, 4096> buf{};
  // The size is tested before a read, so the text can pass 64 KiB by less than one 4096-byte
  // round.
  while (!parser.is_done() && text.size() < 64 * 1024) {
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    auto [ec, n] = co_await http::async_read(c.stream, c.buffer, parser, tuple_awaitable);
    text.append(buf.data(), buf.size() - parser.get().body().size);
    // A broken read ends the loop but keeps the text so far, which still helps to explain the
    // answer.
    if (ec && ec != http::error::need_buffer) break;
  }
  co_return text;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<BusWatcher>>> openBusWatcher(LocalTransport& transport, unsigned mask,
                                                                     std::chrono::milliseconds headTimeout,
                                                                     ExitProbe exitProbe) {
  auto conn = co_await transport.connect(headTimeout);
  if (!conn) co_return wrap("watch-ipn-bus: ", conn.error());
  auto& c = *conn.value();

  http::request<http::empty_body> req{http::verb::get,
                                      std::string(kLocalAPIPrefix) + "watch-ipn-bus?mask=" + std::to_string(mask), 11};
  req.set(http::field::host, kLocalAPIHost);
  // One deadline spans the write, the head and, for a refused request, the error body.
  c.stream.expires_after(headTimeout);
  auto [wec, wn] = co_await http::async_write(c.stream, req, tuple_awaitable);
  if (wec) co_return Error{"watch-ipn-bus: " + describe(wec, headTimeout)};

  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  // Beast's default limit counts the whole body, so a stream that stays open would run into it in
  // the end.
  parser->body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(c.stream, c.buffer, *parser, tuple_awaitable);
  if (hec) co_return Error{"watch-ipn-bus: " + describe(hec, headTimeout)};
  const auto& head = parser->get();
  if (head.result_int() != 200) {
    const unsigned status = head.result_int();
    const std::string reason(head.reason());
    std::string body = co_await readErrorBody(c, *parser);
    co_return Error{"watch-ipn-bus: " + describeAnswer(status, reason, body)};
  }
  // Without this the head's deadline would stay armed and cut off a quiet stream.
  c.stream.expires_never();
  // Connection and parser must move together: the connection's buffer may already hold body bytes
  // that were read along with the head.
  co_return std::unique_ptr<BusWatcher>(
      std::make_unique<BusWatcherImpl>(std::move(conn.value()), std::move(parser), std::move(exitProbe)));
}

}  // namespace tailnet_node::detail
