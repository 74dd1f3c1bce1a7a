#include "harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace devnode::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::local::stream_protocol;

namespace {

// Blocking reads give up after this, so a broken node fails the test instead of hanging it.
void setReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool canConnect(const std::string& path) {
  asio::io_context ioc;
  stream_protocol::socket s(ioc);
  boost::system::error_code ec;
  s.connect(stream_protocol::endpoint(path), ec);
  return !ec;
}

template <class Socket>
Response exchange(Socket& socket, http::request<http::string_body>& req) {
  setReceiveTimeout(socket.native_handle(), 20);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (req.method() == http::verb::head) parser.skip(true);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) throw std::runtime_error("read response: " + ec.message());
  Response r;
  const auto& msg = parser.get();
  r.status = msg.result_int();
  r.body = msg.body();
  for (const auto& f : msg) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

}  // namespace

DevNodeProcess::DevNodeProcess(const std::filesystem::path& dir, std::map<std::string, std::string> env)
    : dir_(dir) {
  common::testing::ChildOptions options{{OVRA_DEVNODE_BINARY, "--statedir=" + stateDir().string(),
                                         "--socket=" + socketPath(), "--tun=userspace-networking", "--port=0"},
                                        {{"TS_LOGS_DIR", stateDir().string()}},
                                        common::testing::ChildOptions::Stdout::inherit};
  for (const auto& [k, v] : env) options.env[k] = v;
  child_ = std::make_unique<common::testing::Child>(std::move(options));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!canConnect(controlPath())) {
    if (child_->exited()) throw std::runtime_error("devnode exited at start: " + stderrText());
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("devnode did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

DevNodeProcess::~DevNodeProcess() = default;

int DevNodeProcess::terminate() {
  if (!child_->exited()) child_->signal(SIGTERM);
  return waitExit();
}

int DevNodeProcess::waitExit() {
  // Exit status; a death by signal (128 + signal) or no end in time is -1.
  const int status = child_->wait(std::chrono::seconds(60));
  return status >= 0 && status < 128 ? status : -1;
}

std::string DevNodeProcess::stderrText() const { return child_->stderrText(); }

Response request(const std::string& socketPath, http::verb method, const std::string& target, const std::string& body,
                 std::map<std::string, std::string> headers) {
  asio::io_context ioc;
  stream_protocol::socket socket(ioc);
  socket.connect(stream_protocol::endpoint(socketPath));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "local-tailscaled.sock");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  if (!body.empty() || method == http::verb::post) req.prepare_payload();
  return exchange(socket, req);
}

Response localApi(const DevNodeProcess& p, http::verb method, const std::string& path, const std::string& body) {
  return request(p.socketPath(), method, "/localapi/v0/" + path, body);
}

Response control(const DevNodeProcess& p, http::verb method, const std::string& path, const std::string& body) {
  return request(p.controlPath(), method, "/control/" + path, body, {{"Host", "devnode"}});
}

std::string rawExchange(const std::string& socketPath, const std::string& bytes) {
  asio::io_context ioc;
  stream_protocol::socket socket(ioc);
  socket.connect(stream_protocol::endpoint(socketPath));
  setReceiveTimeout(socket.native_handle(), 20);
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

Response httpGet(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) throw std::runtime_error("not a loopback URL: " + url);
  auto slash = url.find('/', prefix.size());
  auto port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::get, url.substr(slash), 11};
  req.set(http::field::host, "127.0.0.1");
  return exchange(socket, req);
}

BusStream::BusStream(const DevNodeProcess& p, unsigned mask) {
  socket_.connect(stream_protocol::endpoint(p.socketPath()));
  setReceiveTimeout(socket_.native_handle(), 20);
  http::request<http::empty_body> req{http::verb::get, "/localapi/v0/watch-ipn-bus?mask=" + std::to_string(mask), 11};
  req.set(http::field::host, "local-tailscaled.sock");
  http::write(socket_, req);
  parser_.body_limit(boost::none);
  onChunk_ = [this](std::uint64_t, std::string_view data, boost::system::error_code&) -> std::size_t {
    partial_.append(data);
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return data.size();
  };
  parser_.on_chunk_body(onChunk_);
  http::read_header(socket_, buffer_, parser_);
  status_ = parser_.get().result_int();
}

std::optional<std::string> BusStream::nextLine() {
  while (lines_.empty() && !over_) {
    boost::system::error_code ec;
    http::read_some(socket_, buffer_, parser_, ec);
    if (ec || parser_.is_done()) {
      over_ = true;
      clean_ = !ec && parser_.is_done();
    }
  }
  if (lines_.empty()) return std::nullopt;
  std::string line = lines_.front();
  lines_.pop_front();
  return line;
}

Json nextNotification(BusStream& bus) {
  auto line = bus.nextLine();
  if (!line) {
    ADD_FAILURE() << "bus stream ended";
    return Json();
  }
  return Json::parse(*line, nullptr, false);
}

}  // namespace devnode::testing
