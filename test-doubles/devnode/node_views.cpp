/*
 * Builds JSON snapshots of the node for the status, profile and whois answers without changing it.
 * Small helpers derive user IDs, address prefixes and host labels from a login name or an IP, so
 * the same peer looks the same in the status and whois views. Most status fields that describe the
 * login turn null, empty or zero while the node is logged out.
 */
#include "node_views.hpp"

#include <functional>

namespace devnode {

namespace {

constexpr const char* ownerLogin = "owner@example.com";
constexpr const char* ownerDisplay = "Dev Owner";
constexpr const char* ownerPicture = "https://example.com/owner.png";

// Other logins land in 2000 to 1001999, so they cannot take the owner's 1001. The hash is
// repeatable within one run of the process; two logins may share a number.
long long userIDFor(const std::string& loginName) {
  if (loginName == ownerLogin) return ownerUserID;
  return 2000 + static_cast<long long>(std::hash<std::string>{}(loginName) % 1000000);
}

Json userProfile(long long id, const std::string& login, const std::string& display, const std::string& picture) {
  Json j{{"ID", id}, {"LoginName", login}, {"DisplayName", display}};
  // The key is left out, not sent empty, when there is no picture.
  if (!picture.empty()) j["ProfilePicURL"] = picture;
  return j;
}

Json ownerProfile() { return userProfile(ownerUserID, ownerLogin, ownerDisplay, ownerPicture); }

std::string prefixFor(const std::string& ip) {
  return ip + (ip.find(':') == std::string::npos ? "/32" : "/128");
}

Json addressList(const std::vector<std::string>& ips) {
  Json list = Json::array();
  for (const auto& ip : ips) list.push_back(ip);
  return list;
}

// "127.0.0.5" -> "peer-127-0-0-5", "::1" -> "peer-1": a DNS label per peer address.
std::string peerLabel(const std::string& ip) {
  std::string label = "peer-";
  for (char c : ip) {
    bool separator = c == '.' || c == ':' || c == '%';
    // The label already ends in a dash at the start, so leading separators add nothing and a run
    // of them yields a single dash.
    if (!separator) {
      label.push_back(c);
    } else if (label.back() != '-') {
      label.push_back('-');
    }
  }
  // A label must not end in a dash: "::" would leave "peer-" and becomes "peer-0", and "fe80::"
  // becomes "peer-fe80-0".
  if (label.back() == '-') label.push_back('0');
  return label;
}

std::string controlURL(const DevNode& node) {
  auto it = node.prefs().find("ControlURL");
  // A missing or non-string preference gives an empty string instead of a type exception.
  return (it != node.prefs().end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

Json statusView(const DevNode& node, bool withPeers) {
  bool in = node.loggedIn();
  // Logged out, the address list is null rather than an empty array, both at the top level and
  // under Self.
  Json ips = in ? addressList(node.nodeIPs()) : Json(nullptr);

  Json self;
  self["ID"] = "n1devnode";
  self["PublicKey"] = "nodekey:0000000000000000000000000000000000000000000000000000000000000001";
  self["HostName"] = node.hostLabel();
  self["DNSName"] = in ? node.dnsName() : "";
  self["OS"] = "linux";
  self["UserID"] = in ? ownerUserID : 0;
  self["TailscaleIPs"] = ips;
  self["Online"] = in;
  self["Active"] = false;

  Json j;
  j["Version"] = "devnode";
  j["TUN"] = true;
  j["BackendState"] = std::string(stateName(node.state()));
  j["HaveNodeKey"] = true;
  j["AuthURL"] = node.authURL();
  j["TailscaleIPs"] = ips;
  j["Self"] = std::move(self);
  j["Health"] = Json::array();
  j["MagicDNSSuffix"] = magicDNSSuffix;
  j["CurrentTailnet"] = in ? Json{{"Name", tailnetName}, {"MagicDNSSuffix", magicDNSSuffix}, {"MagicDNSEnabled", true}}
                           : Json(nullptr);
  // The same two conditions that the cert endpoint demands, so a domain is listed just when that
  // endpoint would consider it.
  j["CertDomains"] = (in && node.httpsEnabled()) ? Json::array({node.certDomain()}) : Json(nullptr);

  // Null means peers were not asked for; an empty object means they were, but there are none.
  if (withPeers) {
    Json peers = Json::object();
    for (const auto& p : node.peers()) {
      Json ps{{"HostName", peerLabel(p.ip)},
              {"DNSName", peerLabel(p.ip) + "." + magicDNSSuffix + "."},
              {"UserID", userIDFor(p.loginName)},
              {"TailscaleIPs", Json::array({p.ip})},
              {"Online", true}};
      // Tags appears only on tagged peers.
      if (!p.tags.empty()) ps["Tags"] = p.tags;
      peers["nodekey:" + peerLabel(p.ip)] = std::move(ps);
    }
    j["Peer"] = std::move(peers);
  } else {
    j["Peer"] = nullptr;
  }
  // The map is keyed by the user ID as text and holds the owner alone, under "1001".
  j["User"] = in ? Json{{std::to_string(ownerUserID), ownerProfile()}} : Json(nullptr);
  return j;
}

Json currentProfileView(const DevNode& node) {
  if (!node.loggedIn()) {
    // Logged out, the keys stay with empty values and user ID 0, but NetworkProfile is absent.
    return Json{{"ID", ""},       {"Name", ""},        {"Key", ""},       {"UserProfile", userProfile(0, "", "", "")},
                {"NodeID", ""},   {"LocalUserID", ""}, {"ControlURL", ""}};
  }
  return Json{{"ID", "d0e1"},
              {"Name", ownerLogin},
              {"NetworkProfile", {{"MagicDNSName", magicDNSSuffix}, {"DomainName", magicDNSSuffix}}},
              {"Key", "profile-d0e1"},
              {"UserProfile", ownerProfile()},
              {"NodeID", "n1devnode"},
              {"LocalUserID", ""},
              {"ControlURL", controlURL(node)}};
}

// Addresses are compared as text, so stored ones must be in the form to_string gives. The node's
// own addresses come first; a peer with the same address would not be reached.
std::optional<Json> whoisView(const DevNode& node, const boost::asio::ip::address& addr) {
  // Exact match on purpose: like the daemons before 1.102, an IPv4-mapped
  // IPv6 address does not find the IPv4 node; callers must unmap.
  std::string ip = addr.to_string();
  for (const auto& own : node.nodeIPs()) {
    if (own != ip) continue;
    Json n{{"ID", 1},
           {"StableID", "n1devnode"},
           {"Name", node.dnsName()},
           {"User", ownerUserID},
           {"Addresses", Json::array()},
           {"Hostinfo", {{"Hostname", node.hostLabel()}, {"OS", "linux"}}},
           {"ComputedName", node.hostLabel()}};
    // Lists all the node's addresses, not just the one that matched.
    for (const auto& a : node.nodeIPs()) n["Addresses"].push_back(prefixFor(a));
    return Json{{"Node", std::move(n)}, {"UserProfile", ownerProfile()}, {"CapMap", Json::object()}};
  }
  for (const auto& p : node.peers()) {
    if (p.ip != ip) continue;
    long long uid = userIDFor(p.loginName);
    const std::string label = peerLabel(p.ip);
    std::string stableID = "n";
    stableID += label;
    // Ranges from 2 to 100001, clear of the node's own ID 1. It follows the user, not the address:
    // peers of the owner get 2 + 1001 = 1003, and StableID, built from the address, tells them
    // apart.
    Json n{{"ID", 2 + (uid % 100000)},
           {"StableID", stableID},
           {"Name", label + "." + magicDNSSuffix + "."},
           {"User", uid},
           {"Addresses", Json::array({prefixFor(p.ip)})},
           {"Hostinfo", {{"Hostname", label}, {"OS", "linux"}}},
           {"ComputedName", label}};
    if (!p.tags.empty()) n["Tags"] = p.tags;
    return Json{{"Node", std::move(n)},
                {"UserProfile", userProfile(uid, p.loginName, p.displayName, p.profilePicURL)},
                {"CapMap", Json::object()}};
  }
  return std::nullopt;
}

}  // namespace devnode
