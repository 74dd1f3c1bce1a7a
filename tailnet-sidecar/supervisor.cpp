#include "supervisor.hpp"

#include "context.hpp"
#include "node_servers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>

namespace sidecar {

namespace {

using tailnet_node::Error;
using tailnet_node::Result;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Lets run() destroy every task still pending while the objects those tasks
// refer to are alive; only then are the objects and the context torn down.
class LoopContext : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

// The readiness ticker. Absent: never ready. Like a timer channel with room
// for one tick, ticks that the loop has not taken yet coalesce.
class Ticker {
 public:
  Ticker(asio::any_io_executor ex, std::function<void()> notify) : timer_(ex), notify_(std::move(notify)) {}

  bool present() const { return present_; }
  bool ready() const { return pending_; }
  void take() { pending_ = false; }

  void start(std::chrono::milliseconds period) {
    stop();
    present_ = true;
    period_ = period;
    next_ = Clock::now() + period;
    arm();
  }

  void stop() {
    present_ = false;
    pending_ = false;
    ++generation_;
    timer_.cancel();
  }

 private:
  void arm() {
    timer_.expires_at(next_);
    timer_.async_wait([this, gen = generation_](boost::system::error_code ec) {
      if (ec || gen != generation_) return;  // stopped: `this` may be gone only with ec set
      pending_ = true;
      next_ += period_;
      notify_();
      arm();
    });
  }

  asio::steady_timer timer_;
  std::function<void()> notify_;
  bool present_ = false;
  bool pending_ = false;
  unsigned generation_ = 0;
  std::chrono::milliseconds period_{0};
  Clock::time_point next_;
};

class Supervisor {
 public:
  Supervisor(asio::io_context& ioc, Emitter& out, ValidInput input, const std::string& stateDir,
             const std::string& hostname, const std::string& controlURL, RunOptions options)
      : ex_(ioc.get_executor()), out_(out), input_(std::move(input)), stateDir_(stateDir),
        hostname_(hostname), controlURL_(controlURL), options_(std::move(options)), ctx_(ex_),
        signals_(ex_), wake_(ex_), taken_(ex_), ticker_(ex_, [this] { wake(); }),
        rng_(std::random_device{}()) {}

  asio::awaitable<std::optional<Result<void>>> body() {
    bindSignals();
    Result<void> result = co_await startAndLoop();
    loopDone_ = true;
    taken_.cancel();  // the pump must never wait on a loop that is gone
    ticker_.stop();
    if (watcher_) watcher_->close();
    if (node_) {
      auto closed = co_await node_->close();
      if (!closed) out_.logf("%s close: %v", tailnet_node::kLibraryName, closed.error());
    }
    signals_.clear();
    signals_.cancel();
    co_return std::optional<Result<void>>(std::move(result));
  }

  // Before the tasks still pending are destroyed: a server ends the
  // connections it still tracks while their tasks are alive.
  void releaseServers() {
    if (!servers_) return;
    servers_->release();
  }

 private:
  void wake() { wake_.cancel(); }

  void bindSignals() {
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    ctx_.onCancel([this] {
      wake();
      taken_.cancel();
    });
    awaitSignal();
  }

  // Re-armed for as long as the binding holds, so later signals are absorbed.
  void awaitSignal() {
    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      ctx_.cancel();
      awaitSignal();
    });
  }

  asio::awaitable<Result<void>> startAndLoop() {
    tailnet_node::LogSink sink = [&out = out_](std::string_view line) { out.logf("%s", line); };
    node_ = options_.makeNode(ex_, tailnet_node::NodeConfig{stateDir_, hostname_, controlURL_, false, sink, sink});
    out_.starting();
    auto started = co_await node_->start();
    if (!started) co_return errorf("start %s server: %w", tailnet_node::kLibraryName, started.error());
    auto lc = node_->localClient();
    if (!lc) co_return errorf("local client: %w", lc.error());
    lc_ = *lc;
    auto watcher = co_await ctx_.run(lc_->watchIPNBus(tailnet_node::kWatchInitialState | tailnet_node::kWatchNoPrivateKeys));
    if (!watcher) {
      if (ctx_.cancelled()) co_return Result<void>{};  // terminated while starting: nothing serves yet
      co_return errorf("watch IPN bus: %w", watcher.error());
    }
    watcher_ = std::move(*watcher);
    asio::co_spawn(ex_, pump(), [this](std::exception_ptr e) {
      if (e && !watchEnd_) {
        watchEnd_ = Error{"bus pump failed"};
        wake();
      }
    });
    servers_ = std::make_unique<NodeServers>(ex_, *node_, *lc_, out_, hostname_, input_.backend, input_.secret,
                                             options_.serving);
    servers_->serveErr.onSend([this] { wake(); });
    co_return co_await loop();
  }

  // Hands notifications over one at a time: the next is read only once the
  // loop has taken the last, so the loop sees them strictly in bus order.
  asio::awaitable<void> pump() {
    for (;;) {
      auto n = co_await ctx_.run(watcher_->next());
      if (!n) {
        watchEnd_ = n.error();
        wake();
        co_return;
      }
      if (loopDone_) co_return;
      offered_ = std::move(*n);
      wake();
      taken_.expires_at(Clock::time_point::max());
      co_await taken_.async_wait(kAwait);
      if (offered_) {  // not taken: cancelled, or the loop has returned
        offered_.reset();
        co_return;
      }
      if (loopDone_) co_return;
    }
  }

  enum class Source { tick, notification, watchEnd, serveErr, cancelled };

  asio::awaitable<Result<void>> loop() {
    for (;;) {
      std::array<Source, 5> ready{};
      std::size_t n = 0;
      if (ticker_.ready()) ready[n++] = Source::tick;
      if (offered_) ready[n++] = Source::notification;
      if (watchEnd_) ready[n++] = Source::watchEnd;
      if (servers_->serveErr.ready()) ready[n++] = Source::serveErr;
      if (ctx_.cancelled()) ready[n++] = Source::cancelled;
      if (n == 0) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(kAwait);
        continue;
      }
      // No priority among ready sources: take any one of them.
      const Source pick = ready[std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)];
      std::optional<Result<void>> end;
      switch (pick) {
        case Source::tick: end = co_await onTick(); break;
        case Source::notification: {
          tailnet_node::Notification note = std::move(*offered_);
          offered_.reset();
          taken_.cancel();
          end = co_await onNotification(std::move(note));
          break;
        }
        case Source::watchEnd:
          if (ctx_.cancelled()) co_return co_await servers_->shutdown();
          co_return errorf("IPN bus watch ended: %w", *watchEnd_);
        case Source::serveErr: co_return servers_->serveErr.take();
        case Source::cancelled: co_return co_await servers_->shutdown();
      }
      if (end) co_return std::move(*end);
    }
  }

  // A call on the cancellation context that failed because a termination
  // arrived is the termination, not a fatal error: end as the signal would.
  asio::awaitable<std::optional<Result<void>>> failed(Error err) {
    if (!ctx_.cancelled()) co_return std::optional<Result<void>>(std::move(err));
    Result<void> ended = co_await servers_->shutdown();
    co_return std::optional<Result<void>>(std::move(ended));
  }

  asio::awaitable<std::optional<Result<void>>> onTick() {
    ticker_.take();
    auto r = co_await servers_->checkCerts(ctx_);
    if (!r) co_return co_await failed(r.error());
    if (servers_->serving) ticker_.stop();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Result<void>>> onNotification(tailnet_node::Notification note) {
    if (note.errMessage) out_.logf("ipn: %s", *note.errMessage);
    if (note.browseToURL && !note.browseToURL->empty()) out_.needsLogin(*note.browseToURL);
    if (!note.state) co_return std::nullopt;
    out_.logf("ipn state: %s", tailnet_node::stateName(*note.state));
    switch (*note.state) {
      case tailnet_node::State::NeedsLogin:
        ticker_.stop();
        servers_->waitingAnnounced = false;
        if (servers_->sawRunning) {
          auto r = co_await ctx_.run(lc_->startLoginInteractive());
          if (!r) co_return co_await failed(errorf("re-start interactive login: %w", r.error()));
        }
        break;
      case tailnet_node::State::Running: {
        servers_->sawRunning = true;
        if (servers_->serving || ticker_.present()) break;
        auto r = co_await servers_->checkCerts(ctx_);
        if (!r) co_return co_await failed(r.error());
        if (!servers_->serving) ticker_.start(options_.readinessInterval);
        break;
      }
      default:
        ticker_.stop();
        servers_->waitingAnnounced = false;
    }
    co_return std::nullopt;
  }

  asio::any_io_executor ex_;
  Emitter& out_;
  ValidInput input_;
  const std::string stateDir_, hostname_, controlURL_;
  RunOptions options_;
  CancelContext ctx_;
  asio::signal_set signals_;
  asio::steady_timer wake_;   // the loop waits here when no source is ready
  asio::steady_timer taken_;  // the pump waits here until its notification is taken
  Ticker ticker_;
  std::minstd_rand rng_;

  std::unique_ptr<tailnet_node::EmbeddedNode> node_;
  tailnet_node::LocalClient* lc_ = nullptr;
  std::unique_ptr<tailnet_node::BusWatcher> watcher_;
  std::unique_ptr<NodeServers> servers_;

  std::optional<tailnet_node::Notification> offered_;  // the unbuffered hand-over
  std::optional<Error> watchEnd_;                 // room for one
  bool loopDone_ = false;
};

}  // namespace

Result<ValidInput> validate(const std::string& stateDir, const std::string& hostname, const std::string& backend) {
  if (stateDir.empty()) return Error{"--state-dir is required"};
  if (hostname.empty()) return Error{"--hostname is required"};
  if (backend.empty()) return Error{"--backend is required"};
  auto url = parseURL(backend);
  if (!url) return errorf("--backend %q is not a URL: %w", backend, url.error());
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return errorf("--backend %q must be an http(s) URL with a host", backend);
  const char* secret = std::getenv(std::string(kSecretVariable).c_str());
  if (secret == nullptr || *secret == '\0') return errorf("%s must be set", kSecretVariable);
  return ValidInput{std::move(*url), secret};
}

Result<void> run(Emitter& out, const std::string& stateDir, const std::string& hostname, const std::string& backend,
                 const std::string& controlURL, RunOptions options) {
  auto input = validate(stateDir, hostname, backend);
  if (!input) return input.error();
  // Held in memory only: no child process may inherit it.
  ::unsetenv(std::string(kSecretVariable).c_str());

  LoopContext ioc;
  std::optional<Result<void>> result;
  {
    Supervisor sup(ioc, out, std::move(*input), stateDir, hostname, controlURL, std::move(options));
    asio::co_spawn(ioc, sup.body(), [&](std::exception_ptr e, std::optional<Result<void>> r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          result = errorf("supervisor: %v", ex.what());
        } catch (...) {
          result = Error{"supervisor: unknown failure"};
        }
      } else {
        result = std::move(r);
      }
      ioc.stop();
    });
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& ex) {
        // A handler of some task threw; the loop itself carries on.
        out.logf("internal error: %s", ex.what());
      }
    }
    sup.releaseServers();
    ioc.shutdown();
  }
  if (!result) return Error{"supervisor ended without a result"};
  return std::move(*result);
}

}  // namespace sidecar
