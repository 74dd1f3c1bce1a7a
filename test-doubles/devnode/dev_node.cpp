/*
 * Holds the emulated node's login, preferences, peers, backend state and certificate, and carries
 * out the operations on them. Changes to persisted fields are followed by save(), and state
 * changes go through enterState(), which also tells the bus. The host label is derived from the
 * preferences and determines the DNS name, so operations that replace or patch preferences drop a
 * certificate whose name no longer fits. currentCert() issues the next one when it is asked for.
 */
#include "dev_node.hpp"

#include "log.hpp"
#include "random.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace devnode {

namespace {

Json defaultPrefs() {
  return Json{{"ControlURL", ""},   {"RouteAll", false},   {"ExitNodeID", ""},    {"CorpDNS", false},
              {"WantRunning", false}, {"LoggedOut", false}, {"ShieldsUp", false}, {"Hostname", ""},
              {"NetfilterMode", 0}};
}

std::string systemHostname() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is withheld, so the name is terminated even when it
  // was cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// Lowercases letters and digits and turns each run of other characters into one hyphen, with none
// at the start or end. "My_Host.. 1!" becomes "my-host-1". The result may be empty, and callers
// need a fallback for that.
std::string sanitizeHostLabel(std::string_view requested) {
  std::string label;
  for (char c : requested) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      label.push_back(static_cast<char>(std::tolower(u)));
    } else if (!label.empty() && label.back() != '-') {
      label.push_back('-');
    }
    // 63 is the DNS limit for a label. The trim below comes after the cut because the cut may
    // leave a hyphen at the end.
    if (label.size() == 63) break;
  }
  while (!label.empty() && label.back() == '-') label.pop_back();
  return label;
}

DevNode::OpenResult DevNode::open(const std::filesystem::path& stateDir, bool ipv6) {
  auto loaded = loadState(stateDir);
  if (!loaded.state) return {std::nullopt, loaded.error};
  auto ca = CertificateAuthority::open(stateDir);
  if (!ca.ca) return {std::nullopt, ca.error};
  PersistedState state = std::move(*loaded.state);
  // Stored values are laid over the defaults, so a state file lacking some keys still yields a
  // full set, and extra keys are kept.
  Json prefs = defaultPrefs();
  for (const auto& [k, v] : state.prefs.items()) prefs[k] = v;
  state.prefs = std::move(prefs);
  DevNode node(stateDir, ipv6, std::move(state), std::move(*ca.ca));
  node.save();  // the chosen node address must survive a restart
  // As the daemon: on a state directory without a login its backend starts by
  // itself and waits for one, before any start (NoState is only a moment).
  if (!node.persisted_.loggedIn) node.state_ = BackendState::NeedsLogin;
  return {std::move(node), {}};
}

// Tries the Hostname preference, then the system's name, then a fixed word. A preference such as
// "---" sanitises to nothing and falls through, so the label is never empty.
std::string DevNode::hostLabel() const {
  std::string label;
  if (auto it = persisted_.prefs.find("Hostname"); it != persisted_.prefs.end() && it->is_string()) {
    label = sanitizeHostLabel(it->get<std::string>());
  }
  if (label.empty()) label = sanitizeHostLabel(systemHostname());
  if (label.empty()) label = "devnode";
  return label;
}

std::string DevNode::dnsName() const { return certDomain() + "."; }

std::string DevNode::certDomain() const { return hostLabel() + "." + magicDNSSuffix; }

std::vector<std::string> DevNode::nodeIPs() const {
  std::vector<std::string> ips{persisted_.nodeIPv4};
  if (ipv6_) ips.emplace_back("::1");
  return ips;
}

void DevNode::save() {
  // A failed write is only logged; the change stays in memory and the operation goes on.
  if (auto err = saveState(dir_, persisted_); !err.empty()) logLine("devnode: save state: " + err);
}

// Logs only real changes but publishes every time, so watchers get an answer even when the state
// stays the same.
void DevNode::enterState(BackendState state) {
  if (state != state_) {
    logLine("devnode: state " + std::string(stateName(state_)) + " -> " + std::string(stateName(state)));
  }
  state_ = state;
  bus_.publish(Notification{std::nullopt, std::nullopt, static_cast<int>(state)});
}

void DevNode::start(const Json& updatePrefs) {
  // The given prefs replace all prefs, as the daemon's start does.
  Json prefs = defaultPrefs();
  if (updatePrefs.is_object()) {
    for (const auto& [k, v] : updatePrefs.items()) prefs[k] = v;
  }
  // The label must be taken before the preferences are replaced, or a rename would go unnoticed
  // and the old certificate would stay.
  std::string oldLabel = hostLabel();
  persisted_.prefs = std::move(prefs);
  if (hostLabel() != oldLabel) cert_.reset();
  save();
  // Login is checked before WantRunning: a logged-out node ends in NeedsLogin whatever the
  // preferences say.
  if (!persisted_.loggedIn) {
    enterState(BackendState::NeedsLogin);
    return;
  }
  auto want = persisted_.prefs.find("WantRunning");
  if (want == persisted_.prefs.end() || !want->is_boolean() || !want->get<bool>()) {
    enterState(BackendState::Stopped);
    return;
  }
  // Both steps are published, so watchers see the passage through Starting although no time passes
  // between them.
  enterState(BackendState::Starting);
  enterState(BackendState::Running);
}

std::string DevNode::beginLogin() {
  // A new token replaces the previous one, so an earlier login URL no longer completes a login.
  loginToken_ = randomHex(12);
  authURL_ = loginBase_ + "/login/" + loginToken_;
  logLine("devnode: login URL " + authURL_);
  bus_.publish(Notification{std::nullopt, authURL_, std::nullopt});
  return authURL_;
}

void DevNode::completeLogin() {
  authURL_.clear();
  loginToken_.clear();
  persisted_.loggedIn = true;
  persisted_.prefs["LoggedOut"] = false;
  persisted_.prefs["WantRunning"] = true;
  save();
  enterState(BackendState::Starting);
  enterState(BackendState::Running);
}

bool DevNode::completeLoginWithToken(std::string_view token) {
  // The empty check matters: with no login pending, an empty token would otherwise equal
  // loginToken_ and log the node in.
  if (loginToken_.empty() || token != loginToken_) return false;
  completeLogin();
  return true;
}

void DevNode::expireLogin() {
  authURL_.clear();
  loginToken_.clear();
  persisted_.loggedIn = false;
  save();
  enterState(BackendState::NeedsLogin);
}

// Applies a key only if its companion flag is true. {"Hostname": "a", "HostnameSet": true,
// "RouteAll": true} changes Hostname alone. The flags themselves are not stored.
Json DevNode::patchPrefs(const Json& patch) {
  std::string oldLabel = hostLabel();
  for (const auto& [k, v] : patch.items()) {
    if (k.ends_with("Set")) continue;
    auto flag = patch.find(k + "Set");
    if (flag != patch.end() && flag->is_boolean() && flag->get<bool>()) persisted_.prefs[k] = v;
  }
  if (hostLabel() != oldLabel) cert_.reset();
  save();
  return persisted_.prefs;
}

void DevNode::forceState(BackendState state) {
  bool running = state == BackendState::Starting || state == BackendState::Running;
  if (running && !persisted_.loggedIn) {
    // A logged-out node cannot run: the line goes out, status stays truthful.
    bus_.publish(Notification{std::nullopt, std::nullopt, static_cast<int>(state)});
    return;
  }
  enterState(state);
}

void DevNode::setHttpsEnabled(bool enabled) {
  persisted_.httpsEnabled = enabled;
  save();
}

std::string DevNode::rotateCert(std::chrono::seconds lifetime) {
  auto issued = ca_.issue(certDomain(), lifetime);
  // On failure the previous certificate is left in place.
  if (!issued.cert) return issued.error;
  cert_ = std::move(issued.cert);
  logLine("devnode: issued certificate " + cert_->serialHex + " for " + cert_->dnsName);
  return {};
}

DevNode::CertLookup DevNode::currentCert() {
  // Comparing names also catches a changed system hostname, which no preference change would
  // reveal. The returned pointer refers to cert_ and is valid only until that is replaced or
  // reset.
  if (!cert_ || cert_->dnsName != certDomain()) {
    if (auto err = rotateCert(defaultLeafLifetime); !err.empty()) return {nullptr, err};
  }
  return {&*cert_, {}};
}

std::string DevNode::upsertPeer(Peer peer) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(peer.ip, ec);
  if (ec) return "invalid ip " + peer.ip;
  // Storing the canonical spelling lets one address match itself: "0:0:0:0:0:0:0:1" becomes "::1"
  // and replaces an existing "::1" entry.
  peer.ip = addr.to_string();
  std::erase_if(persisted_.peers, [&](const Peer& p) { return p.ip == peer.ip; });
  persisted_.peers.push_back(std::move(peer));
  save();
  return {};
}

bool DevNode::removePeer(const std::string& ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  // Text that does not parse is compared as it stands, so it simply finds no peer.
  std::string canonical = ec ? ip : addr.to_string();
  auto removed = std::erase_if(persisted_.peers, [&](const Peer& p) { return p.ip == canonical; });
  save();
  return removed > 0;
}

}  // namespace devnode
