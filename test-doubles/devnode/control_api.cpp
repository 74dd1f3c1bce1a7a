/*
 * Turns requests under /control/ into operations on the DevNode. route() checks the prefix and
 * parses the body, dispatch() picks a handler by name and method, and the handler checks its
 * fields before it changes the node. Handlers run synchronously and return a finished Reply. Wrong
 * JSON types are mostly left to throw and become a 400 in route().
 */
#include "control_api.hpp"

#include <chrono>

namespace devnode {

namespace {

constexpr std::string_view controlPrefix = "/control/";
constexpr long long maxHangMs = 10LL * 60 * 1000;

Reply ok() { return jsonReply("{}"); }
Reply bad(std::string text) { return textError(400, std::move(text)); }

// Treats a missing key and an explicit null the same, so clients may send null for "not given".
std::optional<std::string> optionalString(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();  // a wrong type throws; route() turns that into a 400
}

}  // namespace

Outcome ControlApi::route(const Request& req) {
  if (!req.path.starts_with(controlPrefix)) return textError(404, "404 page not found");
  // An empty body counts as {}, so controls without fields, such as "end-bus", need no body.
  Json body = Json::object();
  if (!req.body.empty()) {
    body = parseJson(req.body);
    if (body.is_discarded() || !body.is_object()) return bad("body must be a JSON object");
  }
  try {
    return dispatch(req, body);
  } catch (const Json::exception& e) {
    return bad(std::string("bad field: ") + e.what());
  }
}

// Handles the GET and DELETE controls first, then refuses other non-POST requests, so the names
// below need no method check. "peers" appears twice: DELETE removes a peer and POST adds one.
Reply ControlApi::dispatch(const Request& req, const Json& body) {
  std::string name = req.path.substr(controlPrefix.size());
  bool post = req.method == http::verb::post;
  if (name == "info" && req.method == http::verb::get) return info();
  if (name == "calls" && req.method == http::verb::get) return jsonReply(dumpJson(Json(node_.calls())));
  if (name == "peers" && req.method == http::verb::delete_) return removePeer(req);
  if (!post) return bad("unknown control " + std::string(http::to_string(req.method)) + " " + req.path);

  if (name == "login-url") return jsonReply(dumpJson(Json{{"loginURL", node_.beginLogin()}}));
  if (name == "complete-login") {
    node_.completeLogin();
    return ok();
  }
  if (name == "expire-login") {
    node_.expireLogin();
    return ok();
  }
  if (name == "state") return state(body);
  if (name == "https") return https(body);
  if (name == "rotate-cert") return rotateCert(body);
  if (name == "end-bus") {
    node_.bus().endAll();
    return ok();
  }
  if (name == "send") return send(body);
  if (name == "fail") return fail(body);
  if (name == "fail-clear") {
    node_.faults().clear();
    return ok();
  }
  if (name == "peers") return addPeer(body);
  if (name == "exit") return exit(body);
  return bad("unknown control POST " + req.path);
}

Reply ControlApi::info() {
  // Looking up the certificate issues one if none fits the current name, so even this GET can
  // create a certificate. If issuing fails, certSerial is empty and the rest is still reported.
  auto cert = node_.currentCert();
  Json j{{"state", std::string(stateName(node_.state()))},
         {"nodeIPs", node_.nodeIPs()},
         {"dnsName", node_.dnsName()},
         {"caCert", node_.caCertPath()},
         {"loginURL", node_.authURL()},
         {"httpsEnabled", node_.httpsEnabled()},
         {"certSerial", cert.cert ? cert.cert->serialHex : ""}};
  return jsonReply(dumpJson(j));
}

Reply ControlApi::state(const Json& body) {
  auto it = body.find("state");
  if (it == body.end()) return bad("missing \"state\"");
  // The state may be given by name or by number. Any other JSON type, or a value neither parser
  // knows, leaves this empty and gives a 400.
  std::optional<BackendState> s;
  if (it->is_string()) s = parseStateName(it->get<std::string>());
  if (it->is_number_integer()) s = stateFromNumber(it->get<long long>());
  if (!s) return bad("unknown state " + dumpJson(*it));
  node_.forceState(*s);
  return ok();
}

Reply ControlApi::https(const Json& body) {
  auto it = body.find("enabled");
  if (it == body.end() || !it->is_boolean()) return bad("\"enabled\" must be true or false");
  node_.setHttpsEnabled(it->get<bool>());
  return ok();
}

Reply ControlApi::rotateCert(const Json& body) {
  std::chrono::seconds lifetime = defaultLeafLifetime;
  if (auto it = body.find("validSeconds"); it != body.end() && !it->is_null()) {
    // The upper bound is ten years, 315,360,000 seconds; zero and negative lifetimes are refused
    // too. Missing or null keeps the 90-day default.
    if (!it->is_number_integer() || it->get<long long>() <= 0 || it->get<long long>() > 10LL * 365 * 24 * 3600) {
      return bad("\"validSeconds\" must be a positive number of seconds");
    }
    lifetime = std::chrono::seconds(it->get<long long>());
  }
  if (auto err = node_.rotateCert(lifetime); !err.empty()) return textError(500, err);
  // The dereference relies on the successful rotation just above: the stored certificate carries
  // the current name, so currentCert() returns it without issuing again.
  return jsonReply(dumpJson(Json{{"certSerial", node_.currentCert().cert->serialHex}}));
}

// Publishes a notification exactly as described by the body, leaving the node's own state alone.
// Watchers can thus be told a state that "info" does not show. Absent fields stay unset.
Reply ControlApi::send(const Json& body) {
  Notification n;
  n.errMessage = optionalString(body, "ErrMessage");
  n.browseToURL = optionalString(body, "BrowseToURL");
  if (auto it = body.find("State"); it != body.end() && !it->is_null()) {
    if (!it->is_number_integer()) return bad("\"State\" must be a number");
    n.state = static_cast<int>(it->get<long long>());
  }
  node_.bus().publish(n);
  return ok();
}

Reply ControlApi::fail(const Json& body) {
  FaultRule rule;
  auto path = optionalString(body, "path");
  if (!path || path->empty()) return bad("missing \"path\"");
  rule.path = *path;
  // Brings the path into the form that fault rules are written in, without prefix and query.
  // "/localapi/v0/cert/h.example?type=pair" becomes "cert/h.example".
  if (rule.path.starts_with(localApiPrefix)) rule.path = rule.path.substr(localApiPrefix.size());
  if (auto q = rule.path.find('?'); q != std::string::npos) rule.path.resize(q);
  auto status = body.value("status", 0LL);
  auto hang = body.value("hangMs", 0LL);
  // Either effect is enough. {"hangMs": 500} alone delays one call by half a second and then lets
  // it be answered normally, because status stays 0.
  if (status == 0 && hang == 0) return bad("give \"status\" or \"hangMs\"");
  if (status != 0 && (status < 200 || status > 599)) return bad("\"status\" must be 200-599");
  if (hang < 0 || hang > maxHangMs) return bad("\"hangMs\" out of range");
  auto count = body.value("count", 1LL);
  // Minus one keeps the rule until it is cleared; zero is refused because such a rule would have
  // no call to apply to.
  if (count == 0 || count < -1 || count > 1000000) return bad("\"count\" must be -1 or positive");
  rule.status = static_cast<unsigned>(status);
  rule.body = optionalString(body, "body").value_or("");
  rule.count = static_cast<int>(count);
  rule.hang = std::chrono::milliseconds(hang);
  node_.faults().add(std::move(rule));
  return ok();
}

Reply ControlApi::addPeer(const Json& body) {
  Peer p;
  auto ip = optionalString(body, "ip");
  if (!ip) return bad("missing \"ip\"");
  p.ip = *ip;
  if (auto it = body.find("tags"); it != body.end() && !it->is_null()) p.tags = it->get<std::vector<std::string>>();
  // Decides the defaults below. A peer with tags and no names gets "tagged-devices" and "Tagged
  // Devices"; an untagged one must name its login, which then doubles as the display name.
  // loginName has to be settled before displayName for that reason.
  bool tagged = !p.tags.empty();
  // Tagged nodes belong to the tailnet's shared pseudo-user unless told otherwise.
  p.loginName = optionalString(body, "loginName").value_or(tagged ? "tagged-devices" : "");
  p.displayName = optionalString(body, "displayName").value_or(tagged ? "Tagged Devices" : p.loginName);
  p.profilePicURL = optionalString(body, "profilePicURL").value_or("");
  if (p.loginName.empty()) return bad("missing \"loginName\" for an untagged peer");
  if (auto err = node_.upsertPeer(std::move(p)); !err.empty()) return bad(err);
  return ok();
}

Reply ControlApi::removePeer(const Request& req) {
  const std::string* ip = req.param("ip");
  if (!ip || ip->empty()) return bad("missing ip parameter");
  if (!node_.removePeer(*ip)) return bad("no peer " + *ip);
  return ok();
}

// Does not end the process itself. The status travels in the reply as exitAfter, so the server can
// send the answer before it stops.
Reply ControlApi::exit(const Json& body) {
  auto code = body.value("code", 1LL);
  if (code < 0 || code > 255) return bad("\"code\" must be 0-255");
  Reply r = ok();
  r.exitAfter = static_cast<int>(code);
  return r;
}

}  // namespace devnode
