/*
 * Relays bytes both ways at once with one pump per direction, and returns when both have ended.
 */
#include "http/tunnel.hpp"

#include "http/limits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

namespace sidecar::http {

namespace {

asio::awaitable<void> pump(Reader& from, Stream& to) {
  auto pending = from.pending();
  if (!pending.empty()) {
    auto ec = co_await to.writeAll(asio::buffer(pending));
    // The view points into the reader's buffer, so it is consumed only once written.
    from.consume(pending.size());
    if (ec) {
      from.stream().close();
      to.close();
      co_return;
    }
  }
  std::vector<char> buf(kReadChunkBytes);
  for (;;) {
    auto r = co_await from.stream().readSome(asio::buffer(buf));
    if (r.bytes > 0) {
      auto ec = co_await to.writeAll(asio::buffer(buf.data(), r.bytes));
      if (ec) break;
    }
    if (r.ec == asio::error::eof) {
      to.shutdownWrite();
      co_return;
    }
    if (r.ec) break;
  }
  // Closing both streams also fails whatever the other pump is waiting on, so the join in tunnel()
  // can finish.
  from.stream().close();
  to.close();
}

}  // namespace

asio::awaitable<void> tunnel(Reader& a, Reader& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(a, b.stream()) && pump(b, a.stream()));
}

}  // namespace sidecar::http
