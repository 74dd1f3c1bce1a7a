// Tailnet listeners on the development node's own loopback address: peers
// identified through who-is, the node's certificate presented, and a
// renewal that no handshake notices.
#include "listener.hpp"
#include "node_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tailnet_node::testing {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
// Makes an operation return its error code in a tuple instead of throwing, hence the bindings like
// [ec] below.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// serial is filled in only when ok is true, and error only when it is false.
struct ClientOutcome {
  bool ok = false;
  std::string serial;
  std::string error;
};

// Binds to a chosen source address before connecting, so that a test can pose as different peers:
// who-is identifies a connection by its remote address.
asio::awaitable<Result<tcp::socket>> connectFrom(std::string source, tcp::endpoint to) {
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(to.protocol(), ec);
  // Port 0 lets the system pick one. A failed open shows up here too, since binding a closed
  // socket sets ec as well.
  s.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) co_return Error{"bind " + source + ": " + ec.message()};
  auto [cec] = co_await s.async_connect(to, tuple_awaitable);
  if (cec) co_return Error{"connect: " + cec.message()};
  co_return std::move(s);
}

// Accepts one connection and says who is behind it.
asio::awaitable<Result<WhoIs>> acceptAndIdentify(Listener& l, LocalClient& lc) {
  auto s = co_await l.accept();
  if (!s) co_return s.error();
  const auto remote = s->remote_endpoint();
  // An IPv6 address needs brackets to keep its colons apart from the port's, as in [::1]:443.
  std::string addr = remote.address().is_v6() ? "[" + remote.address().to_string() + "]" : remote.address().to_string();
  // The accepted socket is a local of this coroutine, so the connection stays open while the
  // daemon looks it up.
  auto w = co_await lc.whoIs(addr + ":" + std::to_string(remote.port()));
  co_return w;
}

// Serves TLS handshakes until the listener closes, each with the context
// current at its accept, as the HTTPS server does.
asio::awaitable<int> serveHandshakes(Listener& l, std::shared_ptr<int> failures) {
  for (;;) {
    auto s = co_await l.accept();
    if (!s) co_return 0;
    // Read after the accept, so a connection that arrives after a renewal gets the new
    // certificate. The shared pointer keeps this context alive through the handshake even if the
    // listener switches to another meanwhile.
    auto ctx = l.tlsContext();
    ssl::stream<tcp::socket> tls(std::move(s.value()), *ctx);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, tuple_awaitable);
    // A failed handshake is counted and the loop goes on, so one refused client does not stop the
    // server.
    if (ec) ++*failures;
  }
}

// Gives upper-case hex, the same form as CertificatePair::serialHex, so the two can be compared as
// strings. SSL_get1_peer_certificate returns a reference of our own, which is why the certificate
// is freed here.
std::string peerSerial(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(cert);
  return out;
}

// The name sent and the name verified are separate arguments: a client can send "box" or nothing
// and still check that the certificate is for the full DNS name.
asio::awaitable<ClientOutcome> clientHandshake(tcp::endpoint to, std::string sni, std::string caFile,
                                               std::string verifyName) {
  ClientOutcome out;
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.load_verify_file(caFile, ec);
  if (ec) {
    out.error = "CA: " + ec.message();
    co_return out;
  }
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.set_verify_callback(ssl::host_name_verification(verifyName));
  auto sock = co_await connectFrom("127.0.0.1", to);
  if (!sock) {
    out.error = sock.error().message;
    co_return out;
  }
  ssl::stream<tcp::socket> tls(std::move(sock.value()), ctx);
  // With an empty sni the extension is left out altogether, which exercises the server's path for
  // clients that name no host.
  if (!sni.empty()) SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, sni.data());
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) {
    out.error = hec.message();
    co_return out;
  }
  out.ok = true;
  out.serial = peerSerial(tls.native_handle());
  co_return out;
}

// Waits on a timer instead of blocking the thread, so other work on the same executor goes on
// meanwhile.
asio::awaitable<int> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tuple_awaitable);
  co_return 0;
}

// Each test begins with a started, logged-in node but without HTTPS; tests that need TLS enable it
// first. The server coroutine runs on the fixture's io context, so it advances only while that
// context is being run.
class ListenerTest : public NodeFixture {
 protected:
  // The server task ends on the listener's close; the listener must outlive it.
  struct Server {
    // Shared with the server coroutine, which holds its own copy, so a Server can be returned and
    // copied by value.
    std::shared_ptr<int> failures = std::make_shared<int>(0);
    std::shared_ptr<std::optional<int>> done = std::make_shared<std::optional<int>>();
  };
  Server serve(Listener& l) {
    Server s;
    asio::co_spawn(io, storeResult(serveHandshakes(l, s.failures), s.done), [](std::exception_ptr) {});
    return s;
  }
  void stop(Listener& l, Server& s) {
    // Closing makes the pending accept fail, which ends serveHandshakes and fills done. Without it
    // the loop below would not finish.
    l.close();
    while (!s.done->has_value()) {
      // An io context that has run out of work stays stopped and runs nothing until it is
      // restarted.
      if (io.stopped()) io.restart();
      // The time limit returns control to the loop, so done is checked at least about every 50 ms
      // while the context is idle.
      io.run_one_for(50ms);
    }
  }
  void SetUp() override {
    NodeFixture::SetUp();
    startNode();
    completeLogin();
  }
  tcp::endpoint firstEndpoint(Listener& l) {
    // EXPECT is used because ASSERT works only in functions returning void; the empty case
    // therefore needs the fallback endpoint below.
    auto eps = detail::localEndpoints(l);
    EXPECT_FALSE(eps.empty());
    return eps.empty() ? tcp::endpoint() : eps.front();
  }
};

TEST_F(ListenerTest, PlainListenerBindsTheNodeAddressAndPeersAreIdentified) {
  ASSERT_EQ(control("POST", "/control/peers",
                    R"({"ip": "127.0.0.5", "loginName": "ci@example.com", "displayName": "CI", "tags": ["tag:ci"]})")
                .status,
            200u);
  // Port 0 lets the system choose; the tests read the real port back through localEndpoints.
  auto l = run(node->listen(0));
  ASSERT_TRUE(l.ok()) << l.error().message;
  EXPECT_EQ((*l)->tlsContext(), nullptr);
  const auto eps = detail::localEndpoints(**l);
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].address().to_string(), nodeIP());

  for (const auto& [source, login] : {std::pair{"127.0.0.1", "owner@example.com"}, {"127.0.0.5", "ci@example.com"}}) {
    // The connect can finish before anyone accepts, because the kernel queues the connection, so
    // the two steps can run one after the other on one thread.
    auto c = run(connectFrom(source, eps[0]));
    ASSERT_TRUE(c.ok()) << c.error().message;
    auto who = run(acceptAndIdentify(**l, client()));
    ASSERT_TRUE(who.ok()) << who.error().message;
    EXPECT_EQ(who->userProfile.loginName, login);
  }

  // close() ends a pending accept.
  asio::steady_timer timer(io, 50ms);
  timer.async_wait([&](boost::system::error_code) { (*l)->close(); });
  auto pending = run((*l)->accept());
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().message, "listener closed");
}

TEST_F(ListenerTest, ListeningTwiceOnOnePortFails) {
  auto a = run(node->listen(0));
  ASSERT_TRUE(a.ok());
  // The first listener stays open in a until the test ends, so the port is certainly taken when
  // the second listen tries it.
  auto port = detail::localEndpoints(**a).front().port();
  auto b = run(node->listen(port));
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().message, HasSubstr("listen tcp " + nodeIP() + ":" + std::to_string(port) + ": bind: "));
}

TEST_F(ListenerTest, TLSNeedsHTTPSOnTheTailnet) {
  // enableHTTPS() is not called, so the request must fail with a message that tells the user why.
  auto l = run(node->listenTLS(0));
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().message, HasSubstr("HTTPS is not enabled"));
}

TEST_F(ListenerTest, TLSPresentsTheNodeCertificateForItsNames) {
  enableHTTPS();
  auto l = run(node->listenTLS(0));
  ASSERT_TRUE(l.ok()) << l.error().message;
  ASSERT_NE((*l)->tlsContext(), nullptr);
  auto server = serve(**l);
  const auto ep = firstEndpoint(**l);
  const std::string name = dnsName();
  struct Case {
    std::string sni;
    bool ok;
  };
  // serverNameMatches completes "box" with the domain's suffix and accepts a missing name. The
  // last name shares the suffix but has another host label, so it must be refused.
  const Case cases[] = {{name, true}, {"", true}, {"box", true}, {"other.devnet.ts.net", false}};
  for (const auto& c : cases) {
    auto out = run(clientHandshake(ep, c.sni, caFile(), name));
    EXPECT_EQ(out.ok, c.ok) << "sni '" << c.sni << "': " << out.error;
    if (c.ok) {
      EXPECT_EQ(out.serial, node->certificateSerial());
    }
  }
  // Stop before reading the count: the client may see the alert before the server's handshake has
  // returned and counted its failure.
  stop(**l, server);
  EXPECT_EQ(*server.failures, 1);  // only the foreign name
}

TEST_F(ListenerTest, CertificateRenewalDropsNoHandshake) {
  enableHTTPS();
  // A certificate valid for only 5 seconds brings the renewal within the test's 20-second limit,
  // since it is due about two thirds into the lifetime.
  ASSERT_EQ(control("POST", "/control/rotate-cert", R"({"validSeconds": 5})").status, 200u);
  auto l = run(node->listenTLS(0));
  ASSERT_TRUE(l.ok()) << l.error().message;
  const std::string first = node->certificateSerial();
  ASSERT_FALSE(first.empty());
  // This rotation comes after listenTLS has obtained its certificate, so the node still presents
  // the first one while the control server already reports the next serial.
  ASSERT_EQ(control("POST", "/control/rotate-cert", "{}").status, 200u);
  std::string next = control("GET", "/control/info").json()["certSerial"].get<std::string>();

  auto server = serve(**l);
  const auto ep = firstEndpoint(**l);
  const std::string name = dnsName();
  std::set<std::string> seen;
  int handshakes = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = run(clientHandshake(ep, name, caFile(), name));
    ++handshakes;
    EXPECT_TRUE(out.ok) << "handshake " << handshakes << ": " << out.error;
    if (!out.ok) break;
    seen.insert(out.serial);
    // The first handshake with another serial shows that the renewal took effect, so the loop ends
    // early. If the deadline passes first, the serial checks below fail.
    if (out.serial != first) break;
    run(sleepFor(20ms));
  }
  stop(**l, server);
  EXPECT_EQ(*server.failures, 0);
  // Guards against a renewal that happened before the loop began, which would leave the switch
  // itself untested.
  EXPECT_TRUE(seen.count(first)) << "handshakes before the renewal used the first certificate";
  EXPECT_NE(node->certificateSerial(), first);
  // The node's serial is upper-case hex, so the control server's is raised to the same case before
  // comparing.
  std::transform(next.begin(), next.end(), next.begin(), 
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(node->certificateSerial(), next);
}

}  // namespace
}  // namespace tailnet_node::testing
