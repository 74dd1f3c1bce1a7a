/*
 * Turns each LocalAPI call into one HTTP exchange on transport_ and its answer into a typed
 * result. The public methods hand a private do... coroutine to guard under the call's name; that
 * coroutine builds the target, goes through call() and decodes the body. Errors gain the call's
 * name exactly once: in call() for transport and status failures, in the do... method for decoding
 * failures. The bus watch goes round call() and gives the transport to openBusWatcher.
 */
#include "local_client.hpp"

#include "address.hpp"
#include "bus_watcher.hpp"
#include "decode.hpp"
#include "guard.hpp"
#include "limits.hpp"

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

namespace tailnet_node::detail {

namespace http = beast::http;

// The values follow the field order of ClientTimeouts: call, start, cert.
ClientTimeouts defaultClientTimeouts() { return {kCallTimeout, kStartTimeout, kCertTimeout}; }

// A daemon that sends no reason phrase still gives a readable error: status 404 with an empty
// reason and no error text in the body becomes "404 Not Found".
std::string describeAnswer(unsigned status, std::string_view reason, std::string_view body) {
  std::string out = std::to_string(status);
  if (reason.empty()) reason = http::obsolete_reason(http::int_to_status(status));
  if (!reason.empty()) out.append(" ").append(reason);
  std::string text = errorBodyText(body);
  if (!text.empty()) out.append(": ").append(text);
  return out;
}

LocalClientImpl::LocalClientImpl(asio::any_io_executor ex, std::string socketPath, ClientTimeouts timeouts,
                                 ExitProbe exitProbe)
    : transport_(std::move(ex), std::move(socketPath)), timeouts_(timeouts), exitProbe_(std::move(exitProbe)) {}

// The strings are taken by value so that the coroutine frame owns them across the co_await. name
// is never moved from, because both error paths need it afterwards.
asio::awaitable<Result<LocalResponse>> LocalClientImpl::call(std::string name, http::verb verb, std::string target,
                                                             std::string body, std::chrono::milliseconds timeout,
                                                             unsigned expect) {
  auto r = co_await transport_.roundTrip(verb, std::move(target), std::move(body), timeout);
  if (!r) co_return wrap(name + ": ", r.error());
  // The match is exact, not "any 2xx": a 200 where 204 is expected is an error too.
  if (r->status != expect) co_return Error{name + ": " + describeAnswer(r->status, r->reason, r->body)};
  co_return std::move(r.value());
}

asio::awaitable<Result<Status>> LocalClientImpl::status() { return guard("status", doStatus()); }
asio::awaitable<Result<LoginProfile>> LocalClientImpl::currentProfile() {
  return guard("profiles/current", doCurrentProfile());
}
asio::awaitable<Result<WhoIs>> LocalClientImpl::whoIs(std::string remoteAddr) {
  return guard("whois", doWhoIs(std::move(remoteAddr)));
}
asio::awaitable<Result<void>> LocalClientImpl::startLoginInteractive() {
  return guard("login-interactive", doStartLoginInteractive());
}
asio::awaitable<Result<void>> LocalClientImpl::start(StartPrefs prefs) {
  // Unpacks the prefs before the coroutine is made, since doStart takes the two strings
  // separately.
  return guard("start", doStart(std::move(prefs.hostname), std::move(prefs.controlURL)));
}
asio::awaitable<Result<std::string>> LocalClientImpl::certPair(std::string domain, std::chrono::seconds minValidity) {
  return guard("cert", doCertPair(std::move(domain), minValidity));
}

asio::awaitable<Result<Status>> LocalClientImpl::doStatus() {
  auto r = co_await call("status", http::verb::get, "status?peers=false", {}, timeouts_.call, 200);
  // Passed on as it is, since call() has already put "status: " in front; only the decoding error
  // below needs the prefix. The other do... methods follow the same rule.
  if (!r) co_return r.error();
  auto s = decodeStatus(r->body);
  if (!s) co_return wrap("status: ", s.error());
  co_return std::move(s.value());
}

asio::awaitable<Result<LoginProfile>> LocalClientImpl::doCurrentProfile() {
  auto r = co_await call("profiles/current", http::verb::get, "profiles/current", {}, timeouts_.call, 200);
  if (!r) co_return r.error();
  auto p = decodeLoginProfile(r->body);
  if (!p) co_return wrap("profiles/current: ", p.error());
  co_return std::move(p.value());
}

asio::awaitable<Result<WhoIs>> LocalClientImpl::doWhoIs(std::string remoteAddr) {
  // Escaping comes last, so that it covers the final text of the address; a raw IPv6 address with
  // its brackets and colons does not belong in a query unescaped.
  const std::string target = "whois?addr=" + queryEscape(unmapRemoteAddr(remoteAddr));
  auto r = co_await call("whois", http::verb::get, target, {}, timeouts_.call, 200);
  if (!r) co_return r.error();
  auto w = decodeWhoIs(r->body);
  if (!w) co_return wrap("whois: ", w.error());
  co_return std::move(w.value());
}

asio::awaitable<Result<void>> LocalClientImpl::doStartLoginInteractive() {
  auto r = co_await call("login-interactive", http::verb::post, "login-interactive", {}, timeouts_.call, 204);
  if (!r) co_return r.error();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> LocalClientImpl::doStart(std::string hostname, std::string controlURL) {
  // The given prefs replace all of the daemon's: every field that matters is set.
  nlohmann::json body = {
      {"UpdatePrefs",
       {{"Hostname", hostname},
        {"ControlURL", controlURL},
        {"WantRunning", true},
        {"LoggedOut", false},
        {"CorpDNS", false},
        {"RouteAll", false},
        {"NetfilterMode", 0}}},
      {"AuthKey", ""}};
  // With the replace handler, bytes that are not valid UTF-8 in the hostname or URL become U+FFFD;
  // the default handler would throw from dump().
  auto text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto r = co_await call("start", http::verb::post, "start", std::move(text), timeouts_.start, 204);
  if (!r) co_return r.error();
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> LocalClientImpl::doCertPair(std::string domain, std::chrono::seconds minValidity) {
  // The validity is sent in whole seconds with a unit: 24 hours gives min_validity=86400s.
  const std::string target =
      "cert/" + queryEscape(domain) + "?type=pair&min_validity=" + std::to_string(minValidity.count()) + "s";
  // The domain is part of the name, so errors for different domains can be told apart. The wait is
  // timeouts_.cert, separate from that of the plain queries.
  auto r = co_await call("cert " + domain, http::verb::get, target, {}, timeouts_.cert, 200);
  if (!r) co_return r.error();
  // The PEM text goes back undecoded; splitting and checking it is left to the caller.
  co_return std::move(r->body);
}

asio::awaitable<Result<std::unique_ptr<BusWatcher>>> LocalClientImpl::watchIPNBus(unsigned mask) {
  // This is the one use of exitProbe_: the watcher gets it so that it can ask how the daemon
  // ended.
  return guard("watch-ipn-bus", openBusWatcher(transport_, mask, timeouts_.call, exitProbe_));
}

}  // namespace tailnet_node::detail
