// The redirect of port 80, the server's graceful shutdown, and connections
// that idle while the server gives back their buffers.
#include "fixture.hpp"

namespace sidecar::testing {
namespace {

TEST(Redirect, SendsGetAndPostWithTheirQueryToHTTPS) {
  // The null TLS context makes this server speak plain HTTP, so the clients below connect without
  // TLS as well.
  RunningServer server(sidecar::newRedirectHandler(kDNSName), nullptr);
  {
    Client c(server.port(), false, nullptr);
    c.send("GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nConnection: close\r\n\r\n");
    auto resp = c.readAll();
    EXPECT_EQ(statusOf(resp), 301);
    // The host comes from the configured name, not from the request's Host field, which is an
    // address here and "other" in the POST below.
    EXPECT_EQ(headerOf(resp, "Location"), "https://node.devnet.ts.net/a?b=1");
    EXPECT_EQ(headerOf(resp, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(bodyOf(resp), "<a href=\"https://node.devnet.ts.net/a?b=1\">Moved Permanently</a>.\n\n");
  }
  {
    Client c(server.port(), false, nullptr);
    c.send("POST /form?x=%2F&y HTTP/1.1\r\nHost: other\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    auto resp = c.readAll();
    EXPECT_EQ(statusOf(resp), 301);
    EXPECT_EQ(headerOf(resp, "Location"), "https://node.devnet.ts.net/form?x=%2F&y");
    // Only the GET gets the small HTML link; the POST is answered with the same status and an
    // empty body.
    EXPECT_EQ(headerOf(resp, "Content-Length"), "0");
    EXPECT_EQ(bodyOf(resp), "");
  }
}

using Shutdown = ProxyFixture;

TEST_F(Shutdown, WithOnlyIdleConnectionsReturnsAtOnceAndClosesThem) {
  start();
  auto idle = connect();
  // Without "Connection: close" the connection stays open after the answer, and reading the whole
  // response leaves it idle before the shutdown starts.
  idle->send("GET /x HTTP/1.1\r\nHost: n\r\n\r\n");
  ASSERT_EQ(statusOf(idle->readResponse()), 200);
  auto r = server->shutdown(std::chrono::seconds(20));
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(idle->readAll(), "");  // closed without another word
  auto served = server->served();
  // The serving side may report its result a little after shutdown() returns, so this polls for up
  // to 10 seconds (2000 times 5 ms).
  for (int i = 0; i < 2000 && !served; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    served = server->served();
  }
  ASSERT_TRUE(served.has_value());
  // Even an orderly shutdown ends serving with an error, serverClosed, which tells it apart from
  // other failures.
  ASSERT_FALSE(served->ok());
  EXPECT_EQ(served->error().code, sidecar::http::ErrorCode::serverClosed);
}

TEST_F(Shutdown, AStuckRequestMakesItReportTheDeadline) {
  start();
  auto stuck = connect();
  stuck->send("GET /stall HTTP/1.1\r\nHost: n\r\n\r\n");
  // Shutdown must not begin before the request has reached the backend, or the connection could
  // still count as idle and the deadline would not be met.
  for (int i = 0; i < 2000 && backend.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto r = server->shutdown(std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  backend.releaseStreams();
}

TEST_F(Shutdown, LetsARequestInFlightFinish) {
  start();
  auto c = connect();
  c->send("GET /sse HTTP/1.1\r\nHost: n\r\n\r\n");
  // The first event proves that the response is under way when shutdown begins.
  c->readUntil("data: first");
  // shutdown() blocks this thread while the stream is open, so another thread has to let the
  // backend finish.
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    backend.releaseStreams();
  });
  auto r = server->shutdown(std::chrono::seconds(20));
  // Joined before the checks, because destroying a thread that is still joinable ends the process.
  release.join();
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(c->readAll().find("data: second"), std::string::npos);
}

using IdleConnections = ProxyFixture;

TEST_F(IdleConnections, AreServedAgainAfterGivingBackTheirBuffers) {
  start();
  auto quiet = connect();
  auto busy = connect();
  // Both connections complete one exchange first, so each is an established keep-alive connection
  // when the sweeps come.
  for (auto* c : {quiet.get(), busy.get()}) {
    c->send("GET /first HTTP/1.1\r\nHost: n\r\n\r\n");
    ASSERT_EQ(statusOf(c->readResponse()), 200);
  }
  // Past two sweeps of the server's idle connections (two seconds apart),
  // one connection silent throughout, the other busy meanwhile.
  for (int i = 0; i < 10; ++i) {
    // Ten rounds of 500 ms take at least five seconds, which covers two sweeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    busy->send("GET /meanwhile HTTP/1.1\r\nHost: n\r\n\r\n");
    ASSERT_EQ(statusOf(busy->readResponse()), 200);
  }
  for (auto* c : {quiet.get(), busy.get()}) {
    // A request with a body shows that both head and body are read correctly after the idle time.
    // The backend's record is checked within each turn, before the other connection's request
    // replaces it as the last.
    c->send("POST /again HTTP/1.1\r\nHost: n\r\nContent-Length: 5\r\n\r\nhello");
    auto resp = c->readResponse();
    EXPECT_EQ(statusOf(resp), 200);
    EXPECT_EQ(lastRequest().bodyStart, "hello");
  }
}

}  // namespace
}  // namespace sidecar::testing
