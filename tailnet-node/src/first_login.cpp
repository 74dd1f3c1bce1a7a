/*
 * Reads bus notifications until one reports NeedsLogin, then asks the daemon once to begin an
 * interactive login. The returned handle and the followBus coroutine share one State, so either
 * may go first. However the coroutine ends, its completion handler closes the watcher.
 */
#include "first_login.hpp"

#include <boost/asio/co_spawn.hpp>

namespace tailnet_node::detail {

struct FirstLogin::State {
  State(asio::any_io_executor ex, std::string socketPath, ClientTimeouts timeouts, std::unique_ptr<BusWatcher> w,
        LogSink log)
      : client(std::move(ex), std::move(socketPath), timeouts), watcher(std::move(w)), userLog(std::move(log)) {}
  LocalClientImpl client;
  std::unique_ptr<BusWatcher> watcher;
  LogSink userLog;
  bool stopped = false;
};

namespace {

asio::awaitable<void> followBus(std::shared_ptr<FirstLogin::State> s) {
  while (!s->stopped) {
    auto n = co_await s->watcher->next();
    if (!n || s->stopped) co_return;
    if (n->state == State::Running) co_return;
    // A notification that carries no state is skipped here too.
    if (n->state != State::NeedsLogin) continue;
    auto r = co_await s->client.startLoginInteractive();
    // stop() may have come during the call; a failure is then expected and not logged.
    if (!r && !s->stopped && s->userLog)
      s->userLog(std::string(kLibraryName) + ": begin interactive login: " + r.error().message);
    co_return;
  }
}

}  // namespace

std::unique_ptr<FirstLogin> FirstLogin::follow(asio::any_io_executor ex, std::string socketPath,
                                               ClientTimeouts timeouts, std::unique_ptr<BusWatcher> watcher,
                                               LogSink userLog) {
  auto s = std::make_shared<State>(ex, std::move(socketPath), timeouts, std::move(watcher), std::move(userLog));
  asio::co_spawn(ex, followBus(s), [s](std::exception_ptr) {
    // Done: the stream is no longer needed.
    s->watcher->close();
  });
  return std::unique_ptr<FirstLogin>(new FirstLogin(std::move(s)));
}

void FirstLogin::stop() {
  if (state_->stopped) return;
  // Set before closing, so the coroutine sees it when its read wakes.
  state_->stopped = true;
  state_->watcher->close();
  state_->client.closeIdle();
}

}  // namespace tailnet_node::detail
