// Connecting to the daemon's socket while its listen backlog is full: the
// connect that would block is waited for, never taken as connected.
#include "local_connection.hpp"

#include <common/testing/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tailnet_node::detail {
namespace {

using namespace std::chrono_literals;

// A listening unix socket with a backlog of one that accepts nothing until told.
struct FullBacklog {
  explicit FullBacklog(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    // Fill the backlog with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        break;
      }
      queued.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : queued) ::close(c);
    ::close(fd);
  }
  // Accepts (and closes) every queued connection, making room.
  void drain() {
    for (std::size_t i = 0; i < queued.size(); ++i) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  int fd = -1;
  std::vector<int> queued;
};

// Empty when connected, else the failure's text.
asio::awaitable<void> connectInto(LocalTransport& transport, std::chrono::milliseconds timeout,
                                  std::optional<std::string>& failure) {
  auto r = co_await transport.connect(timeout);
  if (!r) failure = r.error().message;
}

std::optional<std::string> connectOnce(const std::string& path, std::chrono::milliseconds timeout,
                                       const std::function<void()>& meanwhile = {}) {
  std::optional<std::string> failure;
  asio::io_context io;
  LocalTransport transport(io.get_executor(), path);
  asio::co_spawn(io, connectInto(transport, timeout, failure), asio::detached);
  std::thread t([&] { io.run(); });
  if (meanwhile) meanwhile();
  t.join();
  return failure;
}

TEST(LocalConnect, AFullBacklogIsWaitedForNotTakenAsConnected) {
  common::testing::TempDir dir;
  const auto path = dir.path() + "/s.sock";
  FullBacklog listener(path);
  ASSERT_FALSE(listener.queued.empty());

  // Nobody makes room: the call's time-out ends it, with no connection.
  auto failed = connectOnce(path, 200ms);
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("timed out after 200ms"), std::string::npos) << *failed;

  // Room appears while the connect waits: it connects, and the peer is there.
  auto late = connectOnce(path, 5s, [&] {
    std::this_thread::sleep_for(50ms);
    listener.drain();
  });
  ASSERT_FALSE(late.has_value()) << *late;
  int peer = ::accept(listener.fd, nullptr, nullptr);
  EXPECT_GE(peer, 0) << "the connection is in the daemon's queue";
  if (peer >= 0) ::close(peer);
}

}  // namespace
}  // namespace tailnet_node::detail
