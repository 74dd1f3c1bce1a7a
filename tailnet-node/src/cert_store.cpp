/*
 * Fetches the node's TLS certificate through the daemon, builds a server context from it and keeps
 * both fresh. The first successful ensureLoaded() installs a certificate and starts renewLoop(),
 * which sleeps, fetches again and installs what is new until stop() is called. The context and its
 * certificate pair are guarded by mu_, so current() can be asked while a renewal is being
 * installed. The store must be owned by a shared_ptr, because the loop uses shared_from_this().
 */
#include "cert_store.hpp"

#include "guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tailnet_node::detail {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

// A moment already past gives a negative duration, which becomes lo, so callers never get a zero
// or negative delay.
milliseconds clampDelay(std::chrono::system_clock::duration d, milliseconds lo, milliseconds hi) {
  return std::clamp(duration_cast<milliseconds>(d), lo, hi);
}

std::string trimDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Aims at two thirds of the lifetime. For a 90-day certificate that is day 60: on day 50 the
// remaining 10 days are capped to 24 hours, at day 59.5 the delay is 12 hours, and after day 60 it
// is one second.
milliseconds renewalDelay(const CertificatePair& pair, std::chrono::system_clock::time_point now) {
  const auto life = pair.notAfter - pair.notBefore;
  const auto at = pair.notBefore + life * 2 / 3;
  return clampDelay(at - now, 1s, 24h);
}

// Waits a quarter of the time left, so attempts get closer together towards expiry: 20 minutes
// left give 5 minutes, and 40 minutes or more give the cap of 10.
milliseconds retryDelay(const CertificatePair& pair, std::chrono::system_clock::time_point now) {
  return clampDelay((pair.notAfter - now) / 4, 1s, 10min);
}

CertStore::CertStore(asio::any_io_executor ex, std::string socketPath, ClientTimeouts timeouts, LogSink userLog)
    : ex_(ex), client_(ex, std::move(socketPath), timeouts), userLog_(std::move(userLog)) {}

std::shared_ptr<asio::ssl::context> CertStore::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string CertStore::currentSerial() const {
  std::lock_guard lock(mu_);
  return pair_.serialHex;
}

void CertStore::install(Loaded l) {
  std::lock_guard lock(mu_);
  current_ = std::move(l.ctx);
  pair_ = std::move(l.pair);
}

asio::awaitable<Result<CertStore::Loaded>> CertStore::fetch() {
  auto st = co_await client_.status();
  if (!st) co_return st.error();
  if (st->certDomains.empty()) co_return Error{"the tailnet offers no certificate domains (HTTPS is not enabled)"};
  // The node's own name when it is among the domains, else the first domain.
  std::string domain = st->certDomains.front();
  if (st->self) {
    // DNS names may carry a final dot on one side only, so both are trimmed before comparing.
    const std::string own = trimDot(st->self->dnsName);
    for (const auto& d : st->certDomains)
      if (trimDot(d) == own) domain = d;
  }
  domain = trimDot(domain);
  auto pem = co_await client_.certPair(domain, 0s);
  if (!pem) co_return pem.error();
  auto pair = parseCertificatePair(*pem);
  if (!pair) co_return wrap("certificate for " + domain + ": ", pair.error());
  auto ctx = makeServerContext(*pair, domain);
  if (!ctx) co_return wrap("certificate for " + domain + ": ", ctx.error());
  co_return Loaded{std::move(pair.value()), std::move(ctx.value())};
}

asio::awaitable<Result<void>> CertStore::ensureLoaded() {
  if (stopped_) co_return Error{"node closed"};
  if (current()) co_return Result<void>{};
  auto first = co_await guard("fetch certificate", fetch());
  if (!first) co_return first.error();
  install(std::move(first.value()));
  // Two callers can be fetching at once, and renewing_ keeps them from starting two loops.
  // stopped_ is tested again because stop() may have run during the fetch.
  if (!renewing_ && !stopped_) {
    renewing_ = true;
    asio::co_spawn(ex_, [self = shared_from_this()]() { return self->renewLoop(); },
                   asio::bind_cancellation_slot(stopSignal_.slot(), [](std::exception_ptr) {}));
  }
  co_return Result<void>{};
}

void CertStore::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Coroutines started with co_spawn react by default only to terminal cancellation. The flag is
  // set first, so the loop finds it when it wakes. Signals are not thread-safe, so stop() belongs
  // on the store's executor.
  stopSignal_.emit(asio::cancellation_type::terminal);
  client_.closeIdle();
}

asio::awaitable<void> CertStore::renewLoop() {
  // Holds the store alive until the loop sees the stop.
  auto self = shared_from_this();
  asio::steady_timer timer(ex_);
  // A copy of its own lets the loop work out delays without holding the lock across a co_await.
  CertificatePair have;
  {
    std::lock_guard lock(mu_);
    have = pair_;
  }
  milliseconds delay = renewalDelay(have, std::chrono::system_clock::now());
  while (!stopped_) {
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopped_) co_return;
    auto got = co_await fetch();
    // stop() may have come during the fetch; the result is then dropped and not installed.
    if (stopped_) co_return;
    const auto now = std::chrono::system_clock::now();
    if (!got) {
      // A failed renewal leaves the installed certificate in use, and the next try is timed by its
      // expiry.
      if (userLog_) userLog_(std::string(kLibraryName) + ": renew TLS certificate: " + got.error().message);
      delay = retryDelay(have, now);
      continue;
    }
    if (got->pair.serialHex == have.serialHex && got->pair.notAfter <= have.notAfter) {
      // The daemon renews in its own background; ask again later.
      delay = retryDelay(have, now);
      continue;
    }
    // Copied before install() moves the pair away, as the next comparison and delay need it.
    have = got->pair;
    install(std::move(got.value()));
    delay = renewalDelay(have, now);
  }
}

}  // namespace tailnet_node::detail
