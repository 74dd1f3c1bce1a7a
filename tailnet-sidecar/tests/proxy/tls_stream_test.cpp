// The TLS stream on real loopback sockets, both ends ours: the client's
// certificate and name checks, how each kind of end reads, cancel and close,
// both directions at once past the socket buffers, a peer's reset.
#include "http/stream.hpp"

#include "support/proxy_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sidecar::testing {
namespace {

using http::error_code;
using http::IoResult;
using http::Stream;

struct Ends {
  std::unique_ptr<Stream> server;
  std::unique_ptr<Stream> client;
};

std::pair<tcp::socket, tcp::socket> connectedSockets(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  return {acceptor.accept(), std::move(client)};
}

// Runs coroutines on `io` until all have returned.
void runAll(asio::io_context& io, std::vector<std::function<asio::awaitable<void>()>> work) {
  std::size_t left = work.size();
  for (auto& w : work)
    asio::co_spawn(io, w(), [&left](std::exception_ptr e) {
      --left;
      if (e) std::rethrow_exception(e);
    });
  io.restart();
  while (left > 0 && io.run_one() > 0) {
  }
}

int recordServerName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  *static_cast<std::string*>(arg) = name ? name : "(none)";
  return SSL_TLSEXT_ERR_OK;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  // Handshakes a server end with a client end that checks the certificate
  // against `host` (trusting the test certificate when `trusted`).
  std::pair<Ends, error_code> handshake(const std::string& host, bool trusted = true) {
    auto serverCtx = cert_.serverContext();
    SSL_CTX_callback_ctrl(serverCtx->native_handle(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                          reinterpret_cast<void (*)()>(&recordServerName));
    SSL_CTX_ctrl(serverCtx->native_handle(), SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, &serverName_);
    // No session tickets: a client that closes with them unread would make
    // its kernel send a reset rather than the end each case means.
    SSL_CTX_set_num_tickets(serverCtx->native_handle(), 0);
    auto clientCtx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (trusted) clientCtx->load_verify_file(cert_.certFile);
    auto [s, c] = connectedSockets(io_);
    Ends ends{http::makeServerTLSStream(std::move(s), serverCtx), http::makeClientTLSStream(std::move(c), clientCtx, host)};
    error_code clientResult;
    runAll(io_, {[&]() -> asio::awaitable<void> {
                   auto ec = co_await ends.server->handshake();
                   if (ec) ends.server->close();  // the client's handshake then ends as well
                 },
                 [&]() -> asio::awaitable<void> {
                   clientResult = co_await ends.client->handshake();
                   if (clientResult) ends.client->close();
                 }});
    return {std::move(ends), clientResult};
  }

  Ends connected() {
    auto [ends, ec] = handshake(kDNSName);
    EXPECT_FALSE(ec) << ec.message();
    return std::move(ends);
  }

  // Reads until the end of the stream; what came and how it ended.
  std::pair<std::string, error_code> readToEnd(Stream& s) {
    std::string got;
    error_code end;
    runAll(io_, {[&]() -> asio::awaitable<void> {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto r = co_await s.readSome(asio::buffer(buf));
        got.append(buf.data(), r.bytes);
        if (r.ec) {
          end = r.ec;
          co_return;
        }
      }
    }});
    return {got, end};
  }

  std::string readExactly(Stream& s, std::size_t n) {
    std::string got;
    runAll(io_, {[&]() -> asio::awaitable<void> {
      std::vector<char> buf(n);
      while (got.size() < n) {
        auto r = co_await s.readSome(asio::buffer(buf.data(), n - got.size()));
        got.append(buf.data(), r.bytes);
        if (r.ec) co_return;
      }
    }});
    return got;
  }

  // A read waits for bytes that never come until `end` is called on its stream.
  IoResult pendingReadEndedBy(Stream& s, void (Stream::*end)()) {
    IoResult out;
    runAll(io_, {[&]() -> asio::awaitable<void> {
                   char buf[64];
                   out = co_await s.readSome(asio::buffer(buf));
                 },
                 [&]() -> asio::awaitable<void> {
                   (s.*end)();
                   co_return;
                 }});
    return out;
  }

  void write(Stream& s, const std::string& bytes) {
    error_code ec;
    runAll(io_, {[&]() -> asio::awaitable<void> { ec = co_await s.writeAll(asio::buffer(bytes)); }});
    ASSERT_FALSE(ec) << ec.message();
  }

  TestCert cert_;
  asio::io_context io_;
  std::string serverName_;
};

struct CheckCase {
  const char* name;
  std::string host;
  bool trusted;
  bool accepted;
  std::string sni;  // what the server saw
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ClientChecks : public TlsStreamTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ClientChecks, TheCertificateMustBeTrustedAndNameTheHost) {
  const auto& c = GetParam();
  auto [ends, ec] = handshake(c.host, c.trusted);
  EXPECT_EQ(!ec, c.accepted) << ec.message();
  if (!c.accepted) {
    EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
  }
  EXPECT_EQ(serverName_, c.sni);
  // Both ends ran on this thread: neither left an error for the next connection.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    TlsStream, ClientChecks,
    ::testing::Values(CheckCase{"its_name", kDNSName, true, true, kDNSName},
                      CheckCase{"its_address", "127.0.0.1", true, true, "(none)"},
                      CheckCase{"another_name", "other.devnet.ts.net", true, false, "other.devnet.ts.net"},
                      CheckCase{"another_address", "127.0.0.2", true, false, "(none)"},
                      CheckCase{"an_untrusted_issuer", kDNSName, false, false, kDNSName}),
    [](const auto& p) { return std::string(p.param.name); });

struct EndCase {
  const char* name;
  std::function<asio::awaitable<void>(Stream&)> end;
  error_code expected;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class Ending : public TlsStreamTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ending, ReadsWhatCameThenTellsHowItEnded) {
  auto ends = connected();
  write(*ends.client, "last words");
  runAll(io_, {[&]() -> asio::awaitable<void> { co_await GetParam().end(*ends.client); }});
  auto [got, how] = readToEnd(*ends.server);
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(how, GetParam().expected) << how.message();
  EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    TlsStream, Ending,
    ::testing::Values(
        EndCase{"close_notify", [](Stream& s) -> asio::awaitable<void> { co_await s.gracefulClose(); },
                asio::error::eof},
        EndCase{"close_without_close_notify",
                [](Stream& s) -> asio::awaitable<void> {
                  s.close();
                  co_return;
                },
                asio::ssl::error::stream_truncated},
        EndCase{"tcp_end_without_close_notify",
                [](Stream& s) -> asio::awaitable<void> {
                  s.shutdownWrite();
                  co_return;
                },
                asio::ssl::error::stream_truncated}),
    [](const auto& p) { return std::string(p.param.name); });

// Records the client wrote before the server reads any, read in pieces of
// `piece` bytes; with `release`, the server's buffers are given back (as an
// idle sweep would) after its first piece, while bytes may still wait in
// OpenSSL. Every byte must come without the client sending more.
struct ArrivalCase {
  const char* name;
  std::vector<std::string> records;
  std::size_t piece;
  bool release;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class Arrival : public TlsStreamTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(Arrival, EveryByteThatCameIsRead) {
  const auto& c = GetParam();
  auto ends = connected();
  std::string all;
  for (const auto& r : c.records) {
    write(*ends.client, r);
    all += r;
  }
  std::string got;
  // A read that waits for bytes already here would wait forever: the guard
  // ends it, and the bytes it missed show.
  asio::steady_timer guard(io_, std::chrono::seconds(10));
  guard.async_wait([&](const error_code& ec) {
    if (!ec) ends.server->close();
  });
  runAll(io_, {[&]() -> asio::awaitable<void> {
    std::vector<char> buf(c.piece);
    bool first = true;
    while (got.size() < all.size()) {
      auto r = co_await ends.server->readSome(asio::buffer(buf));
      got.append(buf.data(), r.bytes);
      if (r.ec) break;
      if (first && c.release) {
        ends.server->releaseIdleBuffers();
        ends.server->releaseIdleBuffers();
      }
      first = false;
    }
    guard.cancel();
  }});
  EXPECT_EQ(got, all);
}

INSTANTIATE_TEST_SUITE_P(
    TlsStream, Arrival,
    ::testing::Values(ArrivalCase{"one_record_read_whole", {"hello"}, 64, false},
                      ArrivalCase{"records_queued_read_in_small_pieces", {"first record", "second", "the third"}, 4, false},
                      ArrivalCase{"a_record_larger_than_the_reads", {std::string(40000, 'r'), "tail"}, 1000, false},
                      ArrivalCase{"buffers_given_back_with_a_record_half_read",
                                  {"first record", "second", "the third"}, 4, true},
                      ArrivalCase{"buffers_given_back_between_records", {"abcd", "efgh", "ijkl"}, 4, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A read that emptied the socket makes the next one wait before it reads:
// bytes that came between the two (no operation pending on the socket) must
// still wake it, as the next request of a keep-alive peer does.
TEST_F(TlsStreamTest, BytesThatCameAfterAReadEmptiedTheSocketAreRead) {
  auto ends = connected();
  write(*ends.client, "first");
  EXPECT_EQ(readExactly(*ends.server, 5), "first");
  write(*ends.client, "second");
  // The client's record is in the server's socket before the server reads.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(50));
  asio::steady_timer guard(io_, std::chrono::seconds(10));
  guard.async_wait([&](const error_code& ec) {
    if (!ec) ends.server->close();
  });
  EXPECT_EQ(readExactly(*ends.server, 6), "second");
  guard.cancel();
}

// Gathered writes, one after another on the same stream (a head with a body
// piece, as a request to an https backend goes), with the stream's buffers
// given back between two of them when `release`: the peer reads each write's
// pieces in order, once.
struct GatherCase {
  const char* name;
  std::vector<std::vector<std::string>> writes;
  bool release;
};

void PrintTo(const GatherCase& c, std::ostream* os) { *os << c.name; }

class Gathering : public TlsStreamTest, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(Gathering, ThePeerReadsEveryPieceInOrderOnce) {
  const auto& c = GetParam();
  auto ends = connected();
  std::string all;
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    std::vector<asio::const_buffer> bufs;
    for (const auto& piece : c.writes[i]) {
      bufs.push_back(asio::buffer(piece));
      all += piece;
    }
    IoResult wrote;
    runAll(io_, {[&]() -> asio::awaitable<void> { wrote = co_await ends.client->writeGather(bufs); }});
    ASSERT_FALSE(wrote.ec) << wrote.ec.message();
    EXPECT_EQ(wrote.bytes, asio::buffer_size(bufs));
    if (c.release && i == 0) {
      ends.client->releaseIdleBuffers();
      ends.client->releaseIdleBuffers();
    }
  }
  EXPECT_EQ(readExactly(*ends.server, all.size()), all);
}

INSTANTIATE_TEST_SUITE_P(
    TlsStream, Gathering,
    ::testing::Values(GatherCase{"a_longer_write_then_a_shorter",
                                 {{"GET /long HTTP/1.1\r\n\r\n", "body of the first"}, {"PUT /", "x"}}, false},
                      GatherCase{"pieces_larger_than_a_record_go_one_by_one",
                                 {{"head\r\n\r\n", std::string(20000, 'b')}, {"next", "one"}}, false},
                      GatherCase{"buffers_given_back_between_writes",
                                 {{"first ", "write"}, {"second ", "write"}}, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TlsStreamTest, AStreamThatGaveBackItsBuffersKeepsWorking) {
  auto ends = connected();
  write(*ends.client, "request 1");
  EXPECT_EQ(readExactly(*ends.server, 9), "request 1");
  write(*ends.server, "answer 1");
  EXPECT_EQ(readExactly(*ends.client, 8), "answer 1");
  // Idle for two sweeps, with a read pending as between requests.
  std::string second;
  runAll(io_, {[&]() -> asio::awaitable<void> {
                 char buf[64];
                 auto r = co_await ends.server->readSome(asio::buffer(buf));
                 second.assign(buf, r.bytes);
               },
               [&]() -> asio::awaitable<void> {
                 ends.server->releaseIdleBuffers();
                 ends.server->releaseIdleBuffers();
                 ends.client->releaseIdleBuffers();
                 ends.client->releaseIdleBuffers();
                 co_await ends.client->writeAll(asio::buffer(std::string_view("request 2")));
               }});
  EXPECT_EQ(second, "request 2");
  write(*ends.server, "answer 2");
  EXPECT_EQ(readExactly(*ends.client, 8), "answer 2");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsStreamTest, ACancelledReadEndsAndTheStreamStaysUsable) {
  auto ends = connected();
  auto cancelled = pendingReadEndedBy(*ends.server, &Stream::cancel);
  EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);
  // A deadline's answer can still go out, and the peer's next bytes still come.
  write(*ends.server, "408 answer");
  EXPECT_EQ(readExactly(*ends.client, 10), "408 answer");
  write(*ends.client, "more");
  runAll(io_, {[&]() -> asio::awaitable<void> { co_await ends.client->gracefulClose(); }});
  auto [got, how] = readToEnd(*ends.server);
  EXPECT_EQ(got, "more");
  EXPECT_EQ(how, asio::error::eof);
}

TEST_F(TlsStreamTest, AfterCloseNothingReachesTheOldDescriptor) {
  auto ends = connected();
  auto pending = pendingReadEndedBy(*ends.server, &Stream::close);
  EXPECT_EQ(pending.ec, asio::error::operation_aborted);
  // The descriptor's number may belong to a new connection by now.
  auto [other, otherPeer] = connectedSockets(io_);
  IoResult later;
  error_code written;
  runAll(io_, {[&]() -> asio::awaitable<void> {
    char buf[64];
    later = co_await ends.server->readSome(asio::buffer(buf));
    written = co_await ends.server->writeAll(asio::buffer(std::string_view("stray")));
  }});
  EXPECT_EQ(later.ec, asio::error::bad_descriptor);
  EXPECT_EQ(written, asio::error::bad_descriptor);
  otherPeer.non_blocking(true);
  char probe;
  error_code nothing;
  otherPeer.read_some(asio::buffer(&probe, 1), nothing);
  EXPECT_EQ(nothing, asio::error::would_block);
}

TEST_F(TlsStreamTest, BothDirectionsAtOncePastTheSocketBuffers) {
  auto ends = connected();
  // Each side writes while its read is pending, as an HTTP/2 session does;
  // neither side's socket can hold what the other sends.
  const std::size_t size = 16u << 20;
  std::string fromServer(size, 's'), fromClient(size, 'c');
  std::size_t serverGot = 0, clientGot = 0;
  error_code serverWrote, clientWrote;
  auto reader = [](Stream& s, std::size_t& got, std::size_t want) -> asio::awaitable<void> {
    std::vector<char> buf(32 * 1024);
    while (got < want) {
      auto r = co_await s.readSome(asio::buffer(buf));
      got += r.bytes;
      if (r.ec) co_return;
    }
  };
  runAll(io_, {[&]() -> asio::awaitable<void> { serverWrote = co_await ends.server->writeAll(asio::buffer(fromServer)); },
               [&]() -> asio::awaitable<void> { clientWrote = co_await ends.client->writeAll(asio::buffer(fromClient)); },
               [&]() { return reader(*ends.server, serverGot, size); },
               [&]() { return reader(*ends.client, clientGot, size); }});
  EXPECT_FALSE(serverWrote) << serverWrote.message();
  EXPECT_FALSE(clientWrote) << clientWrote.message();
  EXPECT_EQ(serverGot, size);
  EXPECT_EQ(clientGot, size);
}

TEST_F(TlsStreamTest, WritingToAPeerThatResetIsAnErrorNotASignal) {
  auto ends = connected();
  // Unread bytes at its close make the peer's kernel answer with a reset.
  write(*ends.server, "unread");
  runAll(io_, {[&]() -> asio::awaitable<void> {
    auto& s = ends.client->socket();
    s.set_option(asio::socket_base::linger(true, 0));
    ends.client->close();
    co_return;
  }});
  error_code ec;
  const std::string piece(16 * 1024, 'x');
  runAll(io_, {[&]() -> asio::awaitable<void> {
    // The first write may still be taken by our kernel; a later one meets the reset.
    for (int i = 0; i < 100 && !ec; ++i) ec = co_await ends.server->writeAll(asio::buffer(piece));
  }});
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe) << ec.message();
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsStreamTest, GracefulCloseEndsWhenThePeerNeverAnswers) {
  auto ends = connected();
  // The client end is never read: our close_notify gets no answer.
  runAll(io_, {[&]() -> asio::awaitable<void> { co_await ends.server->gracefulClose(); }});
  EXPECT_FALSE(ends.server->socket().is_open());
  auto [got, how] = readToEnd(*ends.client);
  EXPECT_EQ(how, asio::error::eof);
}

}  // namespace
}  // namespace sidecar::testing
