// The proxy end to end on loopback: a TLS listener, the sidecar's server and
// proxy handler, and the recording backend.
#include "fixture.hpp"

namespace sidecar::testing {
namespace {

using test_backend::Recorded;

using ProxyTest = ProxyFixture;

// The forged names come in mixed case, and each expected list has exactly one entry: the peer's
// value must be replaced, since a second field beside it would leave the backend to choose.
// X-Forwarded-Port is passed on as sent, while Forwarded is dropped without a replacement.
TEST_F(ProxyTest, ForgedIdentityAndForwardingHeadersAreReplaced) {
  start();
  auto resp = fetch("/x", "tailscale-user-login: mallory@example.com\r\nTAILSCALE-USER-NAME: Mallory\r\n"
                          "Tailscale-User-Profile-Pic: https://evil/pic\r\nx-ovra-tailscale-secret: guess\r\n"
                          "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-Host: evil.example\r\nX-Forwarded-Proto: http\r\n"
                          "Forwarded: for=6.6.6.6\r\nX-Forwarded-Port: 1\r\n");
  ASSERT_EQ(statusOf(resp), 200) << resp;
  auto r = lastRequest();
  EXPECT_EQ(r.values("Tailscale-User-Login"), Values{"owner@example.com"});
  EXPECT_EQ(r.values("Tailscale-User-Name"), Values{"Dev Owner"});
  EXPECT_EQ(r.values("Tailscale-User-Profile-Pic"), Values{"https://example.com/owner.png"});
  EXPECT_EQ(r.values("X-Ovra-Tailscale-Secret"), Values{"s3cret"});
  EXPECT_EQ(r.values("X-Forwarded-For"), Values{"127.0.0.1"});
  EXPECT_EQ(r.values("X-Forwarded-Host"), Values{kDNSName});
  EXPECT_EQ(r.values("X-Forwarded-Proto"), Values{"https"});
  EXPECT_TRUE(r.values("Forwarded").empty());
  EXPECT_EQ(r.values("X-Forwarded-Port"), Values{"1"});
  EXPECT_EQ(r.values("Host"), Values{kDNSName});
}

// The table entry is set before the server starts and takes the place of the fixture's usual owner
// for this address. A tagged node has no user behind it, so the forged login must vanish and not
// be passed through for want of a replacement.
TEST_F(ProxyTest, TaggedPeerGetsNoUserHeadersButTheSecretAndForwarding) {
  who.add("127.0.0.1", taggedNode());
  start();
  auto resp = fetch("/x", "Tailscale-User-Login: forged\r\n");
  ASSERT_EQ(statusOf(resp), 200) << resp;
  auto r = lastRequest();
  EXPECT_TRUE(r.values("Tailscale-User-Login").empty());
  EXPECT_TRUE(r.values("Tailscale-User-Name").empty());
  EXPECT_TRUE(r.values("Tailscale-User-Profile-Pic").empty());
  EXPECT_EQ(r.values("X-Ovra-Tailscale-Secret"), Values{"s3cret"});
  EXPECT_EQ(r.values("X-Forwarded-For"), Values{"127.0.0.1"});
}

// One empty value differs from no value: the field must be present, so that the backend can tell a
// user without a picture from a peer without a user.
TEST_F(ProxyTest, EmptyProfilePictureIsStillSent) {
  who.add("127.0.0.1", untaggedOwner(""));
  start();
  ASSERT_EQ(statusOf(fetch("/x")), 200);
  EXPECT_EQ(lastRequest().values("Tailscale-User-Profile-Pic"), Values{""});
}

// The header check runs on the rewritten request, after the identity has been filled in. A display
// name with CR LF therefore ends in a 502 before anything is sent, and no X-Injected line can come
// into being.
TEST_F(ProxyTest, IdentityValueWithALineBreakNeverReachesTheBackend) {
  auto w = untaggedOwner();
  w.userProfile.displayName = "Dev\r\nX-Injected: 1";
  who.add("127.0.0.1", w);
  start();
  auto resp = fetch("/x");
  EXPECT_EQ(statusOf(resp), 502) << resp;
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(logs.contains("http: proxy error: net/http: invalid header field value for"));
}

// Host passes through as the peer wrote it, whereas X-Forwarded-Host comes from the configured
// name and doesn't depend on the request.
TEST_F(ProxyTest, HostIsKeptWhenThePeerUsesTheNodeAddress) {
  start();
  auto c = connect();
  c->send("GET /h HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(statusOf(c->readAll()), 200);
  auto r = lastRequest();
  EXPECT_EQ(r.values("Host"), Values{"127.0.0.1"});
  EXPECT_EQ(r.values("X-Forwarded-Host"), Values{kDNSName});
}

// The base path goes in front and the base query comes before the peer's, joined with "&":
// "/a?b=1" becomes "/base/a?k=v&b=1". Dots, double slashes and escapes stay untouched, as
// "/..//%2F" shows.
TEST_F(ProxyTest, PathAndQueryJoinWithTheBackendURL) {
  start("/base", "k=v");
  const std::pair<const char*, const char*> cases[] = {
      {"/p/x", "/base/p/x?k=v"},
      {"/", "/base/?k=v"},
      {"/a?b=1", "/base/a?k=v&b=1"},
      {"/..//%2F?x", "/base/..//%2F?k=v&x"},
  };
  for (auto [in, want] : cases) {
    ASSERT_EQ(statusOf(fetch(in)), 200) << in;
    EXPECT_EQ(lastRequest().target, want) << in;
  }
}

TEST_F(ProxyTest, WhoIsFailureGives403AndNothingReachesTheBackend) {
  WhoIsTable empty;
  sidecar::URL url{"http", "127.0.0.1:" + std::to_string(backend.port()), "", ""};
  server = std::make_unique<RunningServer>(sidecar::newProxyHandler(url, empty, "s3cret", kDNSName, out),
                                           cert.serverContext());
  auto resp = fetch("/x");
  EXPECT_EQ(statusOf(resp), 403);
  EXPECT_EQ(bodyOf(resp), "cannot identify the Tailscale peer\n");
  EXPECT_EQ(headerOf(resp, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(headerOf(resp, "X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(logs.contains("proxy: whois 127.0.0.1:"));
  // The server is a fixture member and would outlive the local table its handler was given, so it
  // is stopped while that table still exists.
  server.reset();
}

TEST_F(ProxyTest, BackendDownGives502AndTheLogEventAndTheConnectionSurvives) {
  std::uint16_t deadPort;
  {
    // Binding a backend and destroying it again yields a port on which nothing listens any more,
    // so the dial is refused at once and doesn't have to time out.
    test_backend::Backend gone;
    deadPort = gone.port();
  }
  start("", "", deadPort);
  auto c = connect();
  // No "Connection: close" here: the second request on the same connection is answered only if the
  // 502 is properly framed, which its Content-Length of 0 takes care of.
  c->send("GET /1 HTTP/1.1\r\nHost: n\r\n\r\n");
  auto first = c->readResponse();
  EXPECT_EQ(statusOf(first), 502) << first;
  EXPECT_EQ(headerOf(first, "Content-Length"), "0");
  EXPECT_EQ(bodyOf(first), "");
  c->send("GET /2 HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(c->readAll()), 502);
  EXPECT_TRUE(logs.contains("http: proxy error: dial tcp 127.0.0.1:" + std::to_string(deadPort) +
                            ": connect: connection refused"))
      << (logs.lines().empty() ? "" : logs.lines().back());
}

TEST_F(ProxyTest, FailingBackendsGive502WithTheirCause) {
  start();
  // The backslashes in the raw string are literal: the log writes the inner quotes in escaped
  // form.
  const std::pair<const char*, const char*> cases[] = {
      {"/garbage", "http: proxy error: malformed HTTP response"},
      {"/reset", "http: proxy error: "},
      {"/h2c", R"(backend tried to switch protocol \"h2c\" when \"\" was requested)"},
  };
  for (auto [path, log] : cases) {
    auto resp = fetch(path);
    EXPECT_EQ(statusOf(resp), 502) << path << resp;
    EXPECT_TRUE(logs.contains(log)) << path;
  }
}

TEST_F(ProxyTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  auto c = connect();
  // All three requests go out in one write, so the later heads may already be read while the first
  // is being served. They have to be kept and answered in turn; the distinct status codes reveal
  // any swap.
  c->send("GET /status/201 HTTP/1.1\r\nHost: n\r\n\r\nGET /status/202 HTTP/1.1\r\nHost: n\r\n\r\n"
          "GET /status/203 HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(c->readResponse()), 201);
  EXPECT_EQ(statusOf(c->readResponse()), 202);
  EXPECT_EQ(statusOf(c->readResponse()), 203);
  EXPECT_EQ(backend.connections(), 1u);  // the backend connection was reused
}

// The identity is looked up once per connection and then kept: two requests on one connection make
// one call, and the separate connection of fetch makes the second.
TEST_F(ProxyTest, WhoIsServesOneConnectionButIsAskedAgainOnANewOne) {
  start();
  auto c = connect();
  c->send("GET /1 HTTP/1.1\r\nHost: n\r\n\r\nGET /2 HTTP/1.1\r\nHost: n\r\n\r\n");
  EXPECT_EQ(statusOf(c->readResponse()), 200);
  EXPECT_EQ(statusOf(c->readResponse()), 200);
  EXPECT_EQ(who.calls(), 1u);
  ASSERT_EQ(statusOf(fetch("/3")), 200);
  EXPECT_EQ(who.calls(), 2u);
  // The second request on the first connection needed no lookup but must still carry the identity.
  for (const auto& r : backend.requests()) EXPECT_EQ(r.values("Tailscale-User-Login"), Values{"owner@example.com"});
}

// The redirect handler merely provides a TLS endpoint that would answer. The handshake has to fail
// first, so the peer gets a 502 and not that handler's 301.
TEST_F(ProxyTest, AnHTTPSBackendIsVerifiedAgainstTheSystemAuthorities) {
  // Our test certificate is in no system store: the backend must be refused.
  RunningServer untrusted(sidecar::newRedirectHandler("elsewhere"), cert.serverContext());
  sidecar::URL url{"https", "127.0.0.1:" + std::to_string(untrusted.port()), "", ""};
  server = std::make_unique<RunningServer>(sidecar::newProxyHandler(url, who, "s3cret", kDNSName, out),
                                           cert.serverContext());
  auto resp = fetch("/x");
  EXPECT_EQ(statusOf(resp), 502) << resp;
  EXPECT_TRUE(logs.contains("http: proxy error: tls: certificate verify failed"))
      << (logs.lines().empty() ? "" : logs.lines().back());
  // Stops the front before the local server it points to is destroyed.
  server.reset();
}

// A HEAD answer announces 1000 bytes but carries none. If the sidecar waited for them, or sent
// any, the next answer on this connection would be stuck or out of step.
TEST_F(ProxyTest, AHeadAnswerKeepsItsLengthAndTheConnectionInStep) {
  start();
  auto c = connect();
  c->send("HEAD /download?bytes=1000 HTTP/1.1\r\nHost: n\r\n\r\n");
  auto head = c->readUntil("\r\n\r\n");
  EXPECT_EQ(headerOf(head, "Content-Length"), "1000");
  // Drops the head just examined, with the 4 bytes of its blank line, so that readAll returns the
  // next answer alone.
  c->buffered.erase(0, head.find("\r\n\r\n") + 4);
  c->send("GET /status/204 HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n");
  auto next = c->readAll();
  EXPECT_EQ(statusOf(next), 204) << next << (logs.lines().empty() ? "" : logs.lines().back());
}

// One request gets two answers here: the 103 is passed on at once and must not be taken for the
// final one, which is the 200 that follows.
TEST_F(ProxyTest, InterimAnswersAndTrailersAreRelayed) {
  start();
  auto c = connect();
  c->send("GET /early-hints HTTP/1.1\r\nHost: n\r\n\r\n");
  auto hints = c->readResponse();
  EXPECT_EQ(statusOf(hints), 103);
  EXPECT_EQ(headerOf(hints, "Link"), "</style.css>; rel=preload");
  EXPECT_EQ(statusOf(c->readResponse()), 200);
  c->send("GET /trailers HTTP/1.1\r\nHost: n\r\nTE: trailers\r\nConnection: close\r\n\r\n");
  auto withTrailer = c->readAll();
  // Trailer fields stand between the last chunk, "0", and the closing blank line.
  EXPECT_NE(withTrailer.find("\r\n0\r\nX-Checksum: 42\r\n\r\n"), std::string::npos) << withTrailer;
  EXPECT_EQ(lastRequest().values("Te"), Values{"trailers"});
}

TEST_F(ProxyTest, ServerSentEventsReachThePeerBeforeTheBackendFinishes) {
  start();
  auto c = connect();
  c->send("GET /sse HTTP/1.1\r\nHost: n\r\n\r\n");
  // The backend holds the second event until releaseStreams. A proxy that collected the body first
  // would have nothing to show at this point.
  auto early = c->readUntil("data: first");
  EXPECT_NE(early.find("data: first\n\n"), std::string::npos) << early;
  EXPECT_EQ(early.find("data: second"), std::string::npos);
  backend.releaseStreams();
  // The connection stays open after the stream, so the last chunk is what marks its end.
  auto rest = c->readUntil("\r\n0\r\n\r\n");
  EXPECT_NE(rest.find("data: second\n\n"), std::string::npos);
}

// What the peer does while its answer is held by the backend: the watch for
// a departing peer reads what comes and must tell a pipelined request (kept,
// answered next) from a close (the backend exchange ends).
TEST_F(ProxyTest, WhatThePeerSendsWhileItsAnswerIsHeld) {
  const std::pair<const char*, bool> cases[] = {
      {"pipelined request", true},
      {"close", false},
  };
  for (const auto& [name, pipelines] : cases) {
    SCOPED_TRACE(name);
    start();
    auto c = connect();
    c->send("GET /sse HTTP/1.1\r\nHost: n\r\n\r\n");
    c->readUntil("data: first");
    if (pipelines) {
      // "Connection: close" on the pipelined request ends the connection after its answer, which
      // lets readAll return.
      c->send("GET /status/203 HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n");
      // Let the pipelined head reach the server while the stream is held.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      backend.releaseStreams();
      auto rest = c->readAll();
      auto second = rest.find("data: second\n\n");
      auto next = rest.find("HTTP/1.1 203");
      EXPECT_NE(second, std::string::npos) << rest;
      EXPECT_NE(next, std::string::npos) << rest;
      EXPECT_LT(second, next) << rest;
    } else {
      // Closes the peer's side while the backend still holds the stream. The stream is not
      // released in this case, so the shutdown can succeed only if the sidecar itself gave up the
      // exchange.
      c.reset();
      // Nothing is left in flight: a shutdown has nothing to wait for.
      auto r = server->shutdown(std::chrono::seconds(20));
      EXPECT_TRUE(r.ok()) << r.error().message;
    }
  }
}

// A body that ends with the backend's connection has no length known in advance. Chunked framing
// still lets the peer tell a complete body from a broken connection.
TEST_F(ProxyTest, ClosedBodyIsRelayedAsChunked) {
  start();
  auto resp = fetch("/close");
  EXPECT_EQ(headerOf(resp, "Transfer-Encoding"), "chunked");
  EXPECT_NE(resp.find("until the end"), std::string::npos);
}

// A POST without a body says so with an explicit 0, while a GET must not gain a Content-Length.
TEST_F(ProxyTest, AnUploadWithoutBodyGetsContentLengthZero) {
  start();
  ASSERT_EQ(statusOf(fetch("/upload", "", "POST")), 200);
  EXPECT_EQ(lastRequest().values("Content-Length"), Values{"0"});
  ASSERT_EQ(statusOf(fetch("/x")), 200);
  EXPECT_TRUE(lastRequest().values("Content-Length").empty());
}

// The chunks of 3 and 2 bytes arrive as the 5 bytes "abcde". The total isn't known when the head
// is forwarded, so the request stays chunked and gets no Content-Length.
TEST_F(ProxyTest, ChunkedUploadIsForwardedChunked) {
  start();
  auto c = connect();
  c->send("POST /upload HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto resp = c->readAll();
  EXPECT_EQ(bodyOf(resp).substr(0, 7), "bytes=5") << resp;
  auto r = lastRequest();
  EXPECT_EQ(r.values("Transfer-Encoding"), Values{"chunked"});
  EXPECT_EQ(r.bodyStart, "abcde");
}

TEST_F(ProxyTest, APeerThatGoesAwayEndsTheBackendExchange) {
  start();
  {
    auto c = connect();
    c->send("GET /stall HTTP/1.1\r\nHost: n\r\n\r\n");
    // Wait until the backend holds the request, then vanish.
    for (int i = 0; i < 2000 && backend.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above gives up after about ten seconds (2000 times 5 ms). Without it the peer might
    // leave before the request got to the backend, and the test would show nothing.
    ASSERT_EQ(backend.requests().size(), 1u);
  }
  // Nothing is left in flight: a shutdown has nothing to wait for.
  auto r = server->shutdown(std::chrono::seconds(20));
  EXPECT_TRUE(r.ok()) << r.error().message;
}

}  // namespace
}  // namespace sidecar::testing
