/*
 * Answers the node's local HTTP API by turning requests into calls on the shared DevNode and its
 * state into JSON, text or PEM bodies. preflight refuses unwanted callers, counts the call and
 * picks up an injected fault, while route chooses the endpoint by path and method. route does not
 * repeat the host check, so it relies on preflight having run before it. Malformed bodies and
 * parameters become 400 replies rather than exceptions.
 */
#include "local_api.hpp"

#include "node_views.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace devnode {

namespace {

// from_chars takes no sign or space for an unsigned, and the end check refuses trailing text, so
// "80x" fails. Five characters cannot overflow; "65536" parses but fails the range test.
bool validPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc{} && end == text.data() + text.size() && port <= 65535;
}

// "IP:PORT", "[IPv6]:PORT" or a bare address.
std::optional<boost::asio::ip::address> parseAddrPort(const std::string& text) {
  std::string host = text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string rest = text.substr(close + 1);
    // After the bracket comes either nothing or a colon with a valid port; "[::1]" and "[::1]:80"
    // pass, "[::1]80" does not.
    if (!rest.empty() && (rest.front() != ':' || !validPort(std::string_view(rest).substr(1)))) return std::nullopt;
    // The second argument is a length: in "[::1]:80" the bracket closes at index 4, so three
    // characters, "::1", are kept.
    host = text.substr(1, close - 1);
  } else if (auto colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    // Exactly one colon means a port follows an IPv4 address. Text with more colons, such as
    // "::1", skips this branch and is parsed whole.
    if (!validPort(std::string_view(text).substr(colon + 1))) return std::nullopt;
    host = text.substr(0, colon);
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return addr;
}

// Decimal only, and the whole text must be used. Empty text, a minus sign or a value beyond 64
// bits gives nullopt, which route turns into a 400.
std::optional<std::uint64_t> parseMask(const std::string& text) {
  std::uint64_t mask = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mask);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return mask;
}

Reply methodNotAllowed(const char* want) { return textError(405, want); }

}  // namespace

Preflight LocalApi::preflight(const Request& req) {
  // Host and browser headers first: a refused caller never sees injected faults.
  if (req.host != localApiHost || req.hasRefererOrOrigin) return {{}, textError(403, "invalid localapi request")};
  if (!req.path.starts_with(localApiPrefix)) return {};
  // Counted before the fault lookup, so a call answered by a fault is counted too. Both use the
  // path after the prefix, such as "status"; paths outside the prefix get neither.
  node_.countCall(req.path.substr(localApiPrefix.size()));
  auto rule = node_.faults().take(std::string_view(req.path).substr(localApiPrefix.size()));
  if (!rule) return {};
  Preflight p;
  p.delay = rule->hang;
  // Status 0 marks a rule that only delays: no reply is set here.
  if (rule->status != 0) {
    // textError supplies the status and the nosniff header; replacing the body also drops the
    // newline it appended.
    Reply injected = textError(rule->status, "");
    injected.body = rule->body;  // verbatim: the test chose every byte
    p.reply = std::move(injected);
  }
  return p;
}

// A known endpoint with the wrong method gets 405, an unknown path 404. prefs checks its method
// itself because it accepts two.
Outcome LocalApi::route(const Request& req) {
  if (!req.path.starts_with(localApiPrefix)) return textError(404, "404 page not found");
  std::string rel = req.path.substr(localApiPrefix.size());
  bool get = req.method == http::verb::get;
  bool post = req.method == http::verb::post;

  if (rel == "start") return post ? start(req) : methodNotAllowed("want POST");
  if (rel == "prefs") return prefs(req);
  if (rel == "login-interactive") {
    if (!post) return methodNotAllowed("want POST");
    node_.beginLogin();
    return noContent();
  }
  if (rel == "status") {
    if (!get) return methodNotAllowed("want GET");
    // Only the exact text "false" leaves the peers out; a missing parameter or "peers=0" keeps
    // them.
    const std::string* peers = req.param("peers");
    return jsonReply(dumpJson(statusView(node_, !(peers && *peers == "false"))));
  }
  if (rel == "profiles/current") {
    if (!get) return methodNotAllowed("want GET");
    return jsonReply(dumpJson(currentProfileView(node_)));
  }
  if (rel == "whois") return get ? whois(req) : methodNotAllowed("want GET");
  if (rel == "watch-ipn-bus") {
    if (!get) return methodNotAllowed("want GET");
    WatchBus watch;
    // Without a mask parameter the watch keeps its default mask. A WatchBus is returned here
    // instead of a finished Reply.
    if (const std::string* mask = req.param("mask")) {
      auto parsed = parseMask(*mask);
      if (!parsed) return textError(400, "bad mask");
      watch.mask = *parsed;
    }
    return watch;
  }
  // Five characters are "cert/", so "cert/a.example" passes "a.example" on, and a bare "cert/"
  // passes an empty name that cert refuses.
  if (rel.starts_with("cert/")) return get ? cert(req, rel.substr(5)) : methodNotAllowed("want GET");
  return textError(404, "404 page not found");
}

Reply LocalApi::start(const Request& req) {
  Json body = parseJson(req.body);
  if (body.is_discarded() || !body.is_object()) return textError(400, "invalid start request body: not a JSON object");
  Json update = Json::object();
  // A missing or null UpdatePrefs is not an error: the node is still started, with an empty
  // update.
  if (auto it = body.find("UpdatePrefs"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return textError(400, "UpdatePrefs must be an object");
    update = *it;
  }
  node_.start(update);
  return noContent();
}

Reply LocalApi::prefs(const Request& req) {
  if (req.method == http::verb::get) return jsonReply(dumpJson(node_.prefs()));
  if (req.method != http::verb::patch) return methodNotAllowed("want GET or PATCH");
  Json patch = parseJson(req.body);
  if (patch.is_discarded() || !patch.is_object()) return textError(400, "invalid prefs patch: not a JSON object");
  // The answer is what patchPrefs returns, not an echo of the request body.
  return jsonReply(dumpJson(node_.patchPrefs(patch)));
}

Reply LocalApi::whois(const Request& req) {
  const std::string* addr = req.param("addr");
  if (!addr || addr->empty()) return textError(400, "missing 'addr' parameter");
  auto ip = parseAddrPort(*addr);
  if (!ip) return textError(400, "invalid 'addr' parameter");
  auto view = whoisView(node_, *ip);
  // The daemon's text, word for word: the placeholder is not filled in.
  if (!view) return textError(404, "no match for IP:port");
  return jsonReply(dumpJson(*view));
}

// The checks run in a fixed order: name present, node logged in with HTTPS, name matching,
// certificate available, then type. A request with several problems reports the first of these.
Reply LocalApi::cert(const Request& req, const std::string& requested) {
  std::string domain = requested;
  // One trailing dot is removed, so a fully qualified "a.example." matches "a.example"; a lone "."
  // becomes empty and gets a 400.
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) return textError(400, "missing domain");
  if (!node_.loggedIn() || !node_.httpsEnabled()) {
    return textError(500, "your Tailscale account does not support getting TLS certs");
  }
  if (domain != node_.certDomain()) {
    Json quoted = domain;  // JSON string quoting matches the daemon's %q for plain names
    return textError(500, "invalid domain " + dumpJson(quoted) + "; must be one of [\"" + node_.certDomain() + "\"]");
  }
  auto found = node_.currentCert();
  if (!found.cert) return textError(500, found.error);
  const std::string* type = req.param("type");
  std::string kind = type ? *type : "";
  Reply r;
  // The pair is one PEM text with the key first and the certificate after it. An empty type counts
  // as absent and yields the certificate.
  if (kind == "pair") {
    r.body = found.cert->keyPem + found.cert->certPem;
  } else if (kind.empty() || kind == "cert" || kind == "crt") {
    r.body = found.cert->certPem;
  } else if (kind == "key") {
    r.body = found.cert->keyPem;
  } else {
    return textError(400, "invalid type; want \"pair\", \"cert\" or \"key\"");
  }
  return r;
}

}  // namespace devnode
