// The proxy through the real node layer: the development node stands in for
// tailscaled, the node layer's TLS listener presents the node's certificate,
// who-is comes from the node's peer table, and curl is the peer.
#include "fixture.hpp"
#include "node_listener.hpp"
#include "tailscaled_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <future>

namespace sidecar::testing {
namespace {

// Carries the result from the io thread to the thread waiting in onIo. The pointer leads into
// onIo's frame, which stays alive because onIo blocks until the value is set. If the awaited call
// throws, no value is set and onIo runs into its time limit.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> a, std::promise<T>* p) {
  T r = co_await std::move(a);
  p->set_value(std::move(r));
}

// Runs one awaitable on the io thread and waits for it.
template <class T>
T onIo(asio::io_context& io, asio::awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  // Must be called from a thread other than the one running io, which the wait below would block.
  asio::co_spawn(io, deliver(std::move(a), &p), [](std::exception_ptr) {});
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the node did not answer";
    // Returning is no option: there is no T to give back, and the coroutine may still write to the
    // promise in this frame.
    std::abort();
  }
  return f.get();
}

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so callers judge by the text. A shell reads the command, hence the quotes that
// callers put around values.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The test thread drives everything through onIo and the control socket, while node, listener and
// server work on the io thread. They are built in that order, each using the one before, and taken
// down in reverse.
class ThroughTheNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: each onIo call below waits for work done on this thread.
    thread = std::thread([this] { io.run(); });
    tailnet_node::NodeConfig cfg;
    cfg.stateDir = dir.path() + "/state";
    cfg.hostname = "box";
    cfg.internalLog = [](std::string_view) {};
    cfg.userLog = [](std::string_view) {};
    auto options = tailnet_node::detail::nodeOptionsFromEnvironment();
    options.executable = OVRA_DEVNODE_PATH;
    node = std::make_unique<tailnet_node::detail::TailscaledNode>(io.get_executor(), cfg, options);
    auto started = onIo(io, node->start());
    ASSERT_TRUE(started.ok()) << started.error().message;
    // An answer without a brace, such as the empty output of a failed curl, stops the set-up here.
    ASSERT_NE(control("POST", "/control/complete-login").find("{"), std::string::npos);
    control("POST", "/control/https", R"({"enabled": true})");
    auto info = nlohmann::json::parse(control("GET", "/control/info"), nullptr, false);
    ASSERT_TRUE(info.is_object());
    nodeIP = info["nodeIPs"][0].get<std::string>();
    dnsName = info["dnsName"].get<std::string>();
    // Drops the final dot of a fully qualified name, "a.b." becoming "a.b", because the URL,
    // --resolve and the expected headers use the name without it.
    if (!dnsName.empty() && dnsName.back() == '.') dnsName.pop_back();
    caFile = info["caCert"].get<std::string>();

    auto listener = onIo(io, node->listenTLS(443));
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    tls = std::make_unique<sidecar::NodeListener>(std::move(*listener));
    auto lc = node->localClient();
    ASSERT_TRUE(lc.ok());
    sidecar::URL url{"http", "127.0.0.1:" + std::to_string(backend.port()), "", ""};
    server = std::make_unique<sidecar::http::Server>(io.get_executor(),
                                                     sidecar::newProxyHandler(url, *lc.value(), "s3cret", dnsName, out));
    // Runs detached. The raw pointers stay valid because TearDown shuts the server down before it
    // destroys either object.
    asio::co_spawn(io, serveOn(server.get(), tls.get()), [](std::exception_ptr) {});
  }

  // A static function with pointer parameters: they are copied into the coroutine's frame, whereas
  // the captures of a temporary lambda would be gone after the first suspension.
  static asio::awaitable<void> serveOn(sidecar::http::Server* s, sidecar::http::Listener* l) {
    auto r = co_await s->serve(*l);
    (void)r;
  }

  // Runs even when an assertion ended SetUp early, hence the null checks on server and node.
  void TearDown() override {
    if (server) {
      auto r = onIo(io, server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
      (void)r;
    }
    std::promise<void> gone;
    // Destroys both on the io thread, where their handlers run, so that none can be in progress
    // meanwhile. The test thread waits because the lambda refers to its local promise.
    asio::post(io, [&] {
      server.reset();
      tls.reset();
      gone.set_value();
    });
    gone.get_future().wait();
    if (node) {
      auto r = onIo(io, node->close());
      (void)r;
    }
    std::promise<void> stopped;
    asio::post(io, [&] {
      node.reset();
      // The work guard keeps run() from returning by itself, so without this stop the join below
      // would wait for ever.
      io.stop();
      stopped.set_value();
    });
    stopped.get_future().wait();
    thread.join();
  }

  // The control socket lies beside the node's socket, with ".control" added to its path. The host
  // name in the URL does not matter, since curl connects to the socket. The body is put in single
  // quotes and so must not contain one.
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string cmd = "curl -s --max-time 20 --unix-socket '" + node->socketPath() + ".control' -X " + method;
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data '" + body + "'";
    return run(cmd + " http://devnode" + path);
  }

  // A real peer: curl over HTTPS to the node's address, trusting the node's CA;
  // HTTP/1.1 (the node offers HTTP/2 too, which tests/h2/ covers).
  std::string https(const std::string& target, const std::string& curlArgs = "") {
    // -i puts the status line and headers into the output, from which statusOf and bodyOf read.
    // curlArgs goes to the shell as it stands, so callers quote their own values.
    return run("curl -s -i --http1.1 --max-time 30 --cacert '" + caFile + "' --resolve '" + dnsName + ":443:" + nodeIP + "' " +
               curlArgs + " 'https://" + dnsName + target + "'");
  }

  test_backend::Recorded lastRequest() { return lastRequestOf(backend); }

  TempDir dir;
  test_backend::Backend backend;
  LogLines logs;
  sidecar::Emitter out{logs.writer()};
  asio::io_context io;
  // run() must not return before the first piece of work arrives.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(io);
  std::thread thread;
  std::unique_ptr<tailnet_node::detail::TailscaledNode> node;
  std::unique_ptr<sidecar::NodeListener> tls;
  std::unique_ptr<sidecar::http::Server> server;
  std::string nodeIP, dnsName, caFile;
};

TEST_F(ThroughTheNode, TheOwnerIsIdentifiedAndForgedHeadersAreReplaced) {
  auto resp = https("/x?y=1", "-H 'Tailscale-User-Login: forged' -H 'X-Ovra-Tailscale-Secret: guess' "
                              "-H 'X-Forwarded-For: 6.6.6.6'");
  ASSERT_EQ(statusOf(resp), 200) << resp;
  auto r = lastRequest();
  EXPECT_EQ(r.target, "/x?y=1");
  EXPECT_EQ(r.values("Tailscale-User-Login"), Values{"owner@example.com"});
  EXPECT_EQ(r.values("Tailscale-User-Name"), Values{"Dev Owner"});
  EXPECT_EQ(r.values("Tailscale-User-Profile-Pic"), Values{"https://example.com/owner.png"});
  EXPECT_EQ(r.values("X-Ovra-Tailscale-Secret"), Values{"s3cret"});
  // The address of the connection replaces the forged one; it is not appended to it.
  EXPECT_EQ(r.values("X-Forwarded-For"), Values{"127.0.0.1"});
  EXPECT_EQ(r.values("X-Forwarded-Host"), Values{dnsName});
  EXPECT_EQ(r.values("Host"), Values{dnsName});
}

TEST_F(ThroughTheNode, ATaggedPeerGetsNoUserHeaders) {
  control("POST", "/control/peers",
          R"({"ip": "127.0.0.5", "loginName": "tagged-devices", "displayName": "Tagged", "tags": ["tag:ci"]})");
  // Binding curl to this loopback address makes it the peer that was just registered.
  auto resp = https("/t", "--interface 127.0.0.5");
  ASSERT_EQ(statusOf(resp), 200) << resp;
  auto r = lastRequest();
  EXPECT_TRUE(r.values("Tailscale-User-Login").empty());
  EXPECT_TRUE(r.values("Tailscale-User-Name").empty());
  EXPECT_TRUE(r.values("Tailscale-User-Profile-Pic").empty());
  EXPECT_EQ(r.values("X-Forwarded-For"), Values{"127.0.0.5"});
  EXPECT_EQ(r.values("X-Ovra-Tailscale-Secret"), Values{"s3cret"});
}

TEST_F(ThroughTheNode, AnUnknownPeerGets403AndTheBackendNothing) {
  auto resp = https("/secret", "--interface 127.0.0.9");
  EXPECT_EQ(statusOf(resp), 403) << resp;
  EXPECT_EQ(bodyOf(resp), "cannot identify the Tailscale peer\n");
  EXPECT_TRUE(backend.requests().empty());
  // The refusal must also leave a trace in the log that names the peer's address.
  EXPECT_TRUE(logs.contains("proxy: whois 127.0.0.9:"));
}

TEST_F(ThroughTheNode, HostIsKeptWhenThePeerNamesTheNodeAddress) {
  // Only the Host field changes. The URL and --resolve keep the DNS name, so the certificate check
  // still passes.
  auto resp = https("/h", "-H 'Host: " + nodeIP + "'");
  ASSERT_EQ(statusOf(resp), 200) << resp;
  auto r = lastRequest();
  EXPECT_EQ(r.values("Host"), Values{nodeIP});
  // Comes from the name given to newProxyHandler, not from the request, whereas Host is passed on
  // as the peer sent it.
  EXPECT_EQ(r.values("X-Forwarded-Host"), Values{dnsName});
}

}  // namespace
}  // namespace sidecar::testing
