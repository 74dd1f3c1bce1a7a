/*
 * Checks server name matching, the parsing of a key and chain, and the TLS versions, names, suites
 * and protocols that the server context accepts. The handshake tests go through one helper, which
 * makes a certificate, builds the server context from it, and runs one server and one client
 * coroutine over loopback on a single thread. The client coroutine writes the outcome into a
 * HandshakeResult, whose defaults stand for a failed handshake.
 */
#include "test_cert.hpp"
#include "tls_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace tailnet_node::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// An absent name is accepted, and so is the bare first label, with case and one trailing dot
// ignored on either side: "Box." matches "box.tail1.ts.net". A name that merely begins with the
// domain does not match, and a lone "." does not count as absent.
TEST(ServerNameMatches, CompletionCaseAndDots) {
  struct Case {
    const char* sni;
    const char* domain;
    bool match;
  };
  const Case cases[] = {
      {"", "box.tail1.ts.net", true},
      {"box.tail1.ts.net", "box.tail1.ts.net", true},
      {"BOX.Tail1.ts.net.", "box.tail1.ts.net", true},
      {"box", "box.tail1.ts.net", true},
      {"box", "box.tail1.ts.net.", true},
      {"Box.", "box.tail1.ts.net", true},
      {"other", "box.tail1.ts.net", false},
      {"other.tail1.ts.net", "box.tail1.ts.net", false},
      {"box.tail1.ts.net.evil", "box.tail1.ts.net", false},
      {".", "box.tail1.ts.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serverNameMatches(c.sni, c.domain), c.match) << c.sni << " / " << c.domain;
}

TEST(ParseCertificatePair, KeyThenChain) {
  auto pem = tailnet_node::testing::makeSelfSigned("box.tail1.ts.net", 3600, 0x1234);
  // The certificate is given twice to stand for a chain of two. The serial 0x1234 comes back as
  // the hex text "1234", and the lifetime is 3600 seconds plus the 60 by which the certificate is
  // backdated.
  auto pair = parseCertificatePair(pem.key + pem.cert + pem.cert);
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  EXPECT_EQ(pair->serialHex, "1234");
  const auto life = std::chrono::duration_cast<std::chrono::seconds>(pair->notAfter - pair->notBefore);
  EXPECT_EQ(life.count(), 3660);
  EXPECT_NE(pair->keyPem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(pair->keyPem.find("CERTIFICATE"), std::string::npos);

  EXPECT_EQ(parseCertificatePair(pem.cert).error().message, "certificate answer has no private key");
  EXPECT_EQ(parseCertificatePair(pem.key).error().message, "certificate answer has no certificate");
  auto other = tailnet_node::testing::makeSelfSigned("box.tail1.ts.net", 3600, 2);
  // Parsing does not compare the key with the certificate, so the mixed pair parses; building the
  // server context is the step that rejects it.
  auto mismatched = parseCertificatePair(other.key + pem.cert);
  ASSERT_TRUE(mismatched.ok());
  EXPECT_FALSE(makeServerContext(*mismatched, "box.tail1.ts.net").ok());
}

struct HandshakeResult {
  bool ok = false;
  int version = 0;
  std::string alpn;  // what the server chose, empty when it chose nothing
};

// What a client offers beyond its version range; empty fields keep the
// library's defaults.
struct ClientOffer {
  // Applies to TLS 1.2 and below; OpenSSL configures TLS 1.3 suites separately.
  std::string tls12Ciphers;
  std::vector<std::string> alpn;
};

// Accepts one connection and ignores the handshake's outcome, since the client side reports it.
// The shared_ptr parameter lives in the coroutine frame and keeps the context alive for the
// stream.
asio::awaitable<void> serveOne(tcp::acceptor& acc, std::shared_ptr<ssl::context> ctx) {
  auto [ec, sock] = co_await acc.async_accept(tuple_awaitable);
  if (ec) co_return;
  ssl::stream<tcp::socket> s(std::move(sock), *ctx);
  co_await s.async_handshake(ssl::stream_base::server, tuple_awaitable);
}

asio::awaitable<void> clientOne(tcp::endpoint ep, int maxVersion, std::string sni, ClientOffer offer,
                                HandshakeResult& out) {
  // No peer verification is set up, so the self-signed certificate is accepted and a refused name
  // must come from the server.
  ssl::context cctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(cctx.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(cctx.native_handle(), maxVersion);
  // OpenSSL's default security level can refuse the old protocol versions on the client side. At
  // level 0 they are really offered, so a failed TLS 1.1 handshake is the server's refusal.
  SSL_CTX_set_security_level(cctx.native_handle(), 0);  // allow offering old versions at all
  if (!offer.tls12Ciphers.empty()) SSL_CTX_set_cipher_list(cctx.native_handle(), offer.tls12Ciphers.c_str());
  std::string wire;
  // ALPN puts a length byte before each name: "h2" and "http/1.1" become 2, "h2", 8, "http/1.1",
  // 12 bytes in all. A name must therefore be at most 255 bytes long.
  for (const auto& p : offer.alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty())
    SSL_CTX_set_alpn_protos(cctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(ep, tuple_awaitable);
  if (cec) co_return;
  ssl::stream<tcp::socket> s(std::move(sock), cctx);
  // The server name has to be set before the handshake, since it travels in the first client
  // message. An empty sni sends no such extension at all.
  if (!sni.empty()) SSL_ctrl(s.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, sni.data());
  auto [hec] = co_await s.async_handshake(ssl::stream_base::client, tuple_awaitable);
  out.ok = !hec;
  // Leaves version at 0 and alpn empty on failure, which the tables expect for refused rows.
  if (!out.ok) co_return;
  out.version = SSL_version(s.native_handle());
  const unsigned char* chosen = nullptr;
  unsigned chosenLen = 0;
  SSL_get0_alpn_selected(s.native_handle(), &chosen, &chosenLen);
  out.alpn.assign(reinterpret_cast<const char*>(chosen), chosenLen);
}

HandshakeResult handshake(int maxVersion, const std::string& sni, ClientOffer offer = {}) {
  auto pem = tailnet_node::testing::makeSelfSigned("box.tail1.ts.net", 3600, 7);
  auto pair = parseCertificatePair(pem.key + pem.cert);
  EXPECT_TRUE(pair.ok());
  auto ctx = makeServerContext(*pair, "box.tail1.ts.net");
  EXPECT_TRUE(ctx.ok());
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint then reports. The acceptor is
  // already listening here, so the client can connect whichever coroutine runs first.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  HandshakeResult r;
  asio::co_spawn(io, serveOne(acc, *ctx), asio::detached);
  asio::co_spawn(io, clientOne(acc.local_endpoint(), maxVersion, sni, std::move(offer), r), asio::detached);
  // Returns as soon as both coroutines are done, or after 20 seconds if one hangs. The coroutines
  // hold references to acc and r, so both must stay in scope until this point.
  io.run_for(std::chrono::seconds(20));
  return r;
}

// The maximum version is the client's, with its minimum fixed at TLS 1.0. A row that tops out at
// TLS 1.1 thus has nothing in common with the server and fails, while the others settle on their
// own maximum.
TEST(ServerContext, OnlyTLS12And13AndTheNodeName) {
  struct Case {
    int maxVersion;
    const char* sni;
    bool ok;
    int version;
  };
  const Case cases[] = {
      {TLS1_3_VERSION, "", true, TLS1_3_VERSION},
      {TLS1_2_VERSION, "box.tail1.ts.net", true, TLS1_2_VERSION},
      {TLS1_3_VERSION, "box", true, TLS1_3_VERSION},
      {TLS1_1_VERSION, "", false, 0},
      {TLS1_VERSION, "", false, 0},
      {TLS1_3_VERSION, "other.example.com", false, 0},
  };
  for (const auto& c : cases) {
    auto r = handshake(c.maxVersion, c.sni);
    EXPECT_EQ(r.ok, c.ok) << c.maxVersion << " " << c.sni;
    EXPECT_EQ(r.version, c.version) << c.maxVersion << " " << c.sni;
  }
}

// HTTP/2 over TLS 1.2 may only run on an AEAD suite with forward secrecy;
// the server offers no other TLS 1.2 suite to anyone. TLS 1.3 is unchanged.
TEST(ServerContext, TLS12OnlyWithForwardSecretAEADSuites) {
  struct Case {
    const char* name;
    int maxVersion;
    const char* ciphers;
    bool ok;
    const char* alpn;
  };
  // The mixed row lists the CBC suite first and still succeeds, so the server passes over it and
  // takes the GCM one. The CBC suites use ECDSA, as the certificate does, so the key type is not
  // what makes them fail.
  const Case cases[] = {
      {"CBC with SHA-256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false, ""},
      {"CBC with SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", false, ""},
      {"CBC then GCM: GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256", true, "h2"},
      {"AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true, "h2"},
      {"AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true, "h2"},
      {"ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true, "h2"},
      {"TLS 1.3 defaults", TLS1_3_VERSION, "", true, "h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both protocols are offered, so "h2" in the result is the server's choice.
    auto r = handshake(c.maxVersion, "box.tail1.ts.net", {c.ciphers, {"h2", "http/1.1"}});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.alpn, c.alpn);
    EXPECT_EQ(r.version, c.ok ? c.maxVersion : 0);
  }
}

}  // namespace
}  // namespace tailnet_node::detail
