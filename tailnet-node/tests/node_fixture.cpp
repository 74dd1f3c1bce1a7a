/*
 * Drives a node against the development daemon, reaches the daemon's control socket synchronously,
 * and gathers log lines under a mutex. SetUp only prepares paths; a test calls startNode first,
 * after which client and control work, since both go through the node member. The login, HTTPS and
 * lookup helpers build on control, which opens a fresh connection per request. TearDown closes a
 * node that is still held before the temporary directory goes.
 */
#include "node_fixture.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <cstdlib>

namespace tailnet_node::testing {

namespace http = boost::beast::http;

// The sink captures this object by pointer, so the Lines must outlive whoever holds the sink. Each
// line is copied because a string_view owns nothing.
LogSink Lines::sink() {
  return [this](std::string_view line) {
    if (std::getenv("TSNODE_TEST_VERBOSE")) std::fprintf(stderr, "log: %.*s\n", static_cast<int>(line.size()), line.data());
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  };
}

std::vector<std::string> Lines::all() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Lines::contains(std::string_view part) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

void NodeFixture::SetUp() {
  temp.emplace();
  tempDir = temp->path();
  stateDir = tempDir / "state";  // missing: the node creates it
}

void NodeFixture::TearDown() {
  // The result is dropped because a test may already have closed the node or ended its daemon on
  // purpose.
  if (node) {
    auto r = run(node->close());
    (void)r;
    node.reset();
  }
  temp.reset();
}

detail::NodeOptions NodeFixture::devnodeOptions() const {
  detail::NodeOptions o = detail::nodeOptionsFromEnvironment();
  o.executable = OVRA_DEVNODE_PATH;
  o.socketWait = std::chrono::seconds(20);
  o.termGrace = std::chrono::seconds(5);
  return o;
}

std::unique_ptr<detail::TailscaledNode> NodeFixture::makeNode(detail::NodeOptions options) {
  NodeConfig cfg;
  cfg.stateDir = stateDir.string();
  cfg.hostname = "box";
  cfg.internalLog = internalLog.sink();
  cfg.userLog = userLog.sink();
  return std::make_unique<detail::TailscaledNode>(io.get_executor(), std::move(cfg), std::move(options));
}

void NodeFixture::startNode() {
  node = makeNode(devnodeOptions());
  auto r = run(node->start());
  ASSERT_TRUE(r.ok()) << r.error().message;
}

LocalClient& NodeFixture::client() {
  auto lc = node->localClient();
  EXPECT_TRUE(lc.ok());
  return *lc.value();
}

ControlAnswer NodeFixture::control(std::string_view method, const std::string& path, const std::string& body) {
  // A private context with blocking calls: handlers on the fixture's io make no progress during a
  // control call, so code waiting for the node must run io between calls.
  asio::io_context ctl;
  asio::local::stream_protocol::socket sock(ctl);
  boost::system::error_code ec;
  sock.connect(asio::local::stream_protocol::endpoint(node->socketPath() + ".control"), ec);
  if (ec) {
    ADD_FAILURE() << "control socket: " << ec.message();
    return {};
  }
  http::request<http::string_body> req{http::string_to_verb(method), path, 11};
  req.set(http::field::host, "devnode");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req, ec);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ec);
  if (ec) ADD_FAILURE() << "control " << path << ": " << ec.message();
  return {res.result_int(), res.body()};
}

void NodeFixture::completeLogin() {
  auto a = control("POST", "/control/complete-login");
  ASSERT_EQ(a.status, 200u) << a.body;
}

void NodeFixture::enableHTTPS() {
  auto a = control("POST", "/control/https", R"({"enabled": true})");
  ASSERT_EQ(a.status, 200u) << a.body;
}

std::string NodeFixture::nodeIP() { return control("GET", "/control/info").json()["nodeIPs"][0].get<std::string>(); }

std::string NodeFixture::dnsName() {
  auto name = control("GET", "/control/info").json()["dnsName"].get<std::string>();
  // "box.devnet.ts.net." becomes "box.devnet.ts.net"; an empty name is returned as it is.
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::string NodeFixture::caFile() { return control("GET", "/control/info").json()["caCert"].get<std::string>(); }

}  // namespace tailnet_node::testing
