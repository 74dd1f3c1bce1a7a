#pragma once
// Runs our node layer against the real development node: a temporary state
// directory, the node started as the sidecar starts it, and a synchronous
// client of the development node's control socket.

#include "tailscaled_node.hpp"

#include <common/testing/process.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tailnet_node::testing {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct ControlAnswer {
  unsigned status = 0;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Thread-safe line collector for the log sinks.
class Lines {
 public:
  LogSink sink();
  std::vector<std::string> all() const;
  bool contains(std::string_view part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(a));
}

// Runs one awaitable to completion on the fixture's io_context (the node's
// background tasks run alongside). A generous safety net ends a hung test.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, storeResult(std::move(a), out), [done](std::exception_ptr) { *done = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work stays stopped until restarted.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (!out->has_value()) {
    ADD_FAILURE() << "operation did not complete";
    std::abort();
  }
  return std::move(**out);
}

// Runs an awaitable and cancels it (terminal) after `after`, as a request's
// or the supervisor's context does; the result is whatever the call returned.
template <class T>
T runCancelledAfter(asio::io_context& io, std::chrono::milliseconds after, asio::awaitable<T> a) {
  asio::cancellation_signal cancel;
  auto out = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, storeResult(std::move(a), out),
                 asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr) { *done = true; }));
  asio::steady_timer timer(io, after);
  timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (!out->has_value()) {
    ADD_FAILURE() << "cancelled operation did not complete";
    std::abort();
  }
  return std::move(**out);
}

class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  detail::NodeOptions devnodeOptions() const;
  // Makes (but does not start) a node on the fixture's state dir.
  std::unique_ptr<detail::TailscaledNode> makeNode(detail::NodeOptions options);
  void startNode();
  LocalClient& client();

  ControlAnswer control(std::string_view method, const std::string& path, const std::string& body = "");
  void completeLogin();
  void enableHTTPS();
  std::string nodeIP();
  std::string dnsName();  // without the trailing dot
  std::string caFile();

  template <class T>
  T run(asio::awaitable<T> a) {
    return runOn(io, std::move(a));
  }

  asio::io_context io;
  std::optional<common::testing::TempDir> temp;  // removed in TearDown
  std::filesystem::path tempDir;
  std::filesystem::path stateDir;
  Lines internalLog;
  Lines userLog;
  std::unique_ptr<detail::TailscaledNode> node;
};

}  // namespace tailnet_node::testing
