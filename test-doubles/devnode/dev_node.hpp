#pragma once

#include "backend_state.hpp"
#include "bus.hpp"
#include "certificate_authority.hpp"
#include "faults.hpp"
#include "json.hpp"
#include "persisted_state.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devnode {

inline constexpr const char* tailnetName = "devnet";
inline constexpr const char* magicDNSSuffix = "devnet.ts.net";

// The emulated node and its one-machine tailnet. Runs on the io_context's one thread only.
class DevNode {
 public:
  struct OpenResult;
  static OpenResult open(const std::filesystem::path& stateDir, bool ipv6);

  // Base of login URLs, "http://127.0.0.1:PORT"; set once the login page listens.
  void setLoginBase(std::string base) { loginBase_ = std::move(base); }

  // Daemon operations.
  void start(const Json& updatePrefs);
  std::string beginLogin();  // a new pending login URL, announced on the bus
  void completeLogin();
  bool completeLoginWithToken(std::string_view token);
  void expireLogin();
  Json patchPrefs(const Json& patch);

  // Test controls.
  void forceState(BackendState state);
  void setHttpsEnabled(bool enabled);
  std::string rotateCert(std::chrono::seconds lifetime);  // error text or ""
  std::string upsertPeer(Peer peer);                         // error text or ""
  bool removePeer(const std::string& ip);

  // A certificate for the node's name, issued on first use.
  struct CertLookup {
    const IssuedCert* cert = nullptr;
    std::string error;
  };
  CertLookup currentCert();

  BackendState state() const { return state_; }
  bool loggedIn() const { return persisted_.loggedIn; }
  bool httpsEnabled() const { return persisted_.httpsEnabled; }
  std::string hostLabel() const;
  std::string dnsName() const;     // with the trailing dot
  std::string certDomain() const;  // without it
  std::vector<std::string> nodeIPs() const;
  const std::string& authURL() const { return authURL_; }
  const std::vector<Peer>& peers() const { return persisted_.peers; }
  const Json& prefs() const { return persisted_.prefs; }
  std::string caCertPath() const { return ca_.certPath().string(); }

  Bus& bus() { return bus_; }
  FaultTable& faults() { return faults_; }
  // LocalAPI calls answered so far, by path (without /localapi/v0/ and query).
  void countCall(const std::string& path) { ++calls_[path]; }
  const std::map<std::string, long>& calls() const { return calls_; }

 private:
  DevNode(std::filesystem::path dir, bool ipv6, PersistedState state, CertificateAuthority ca)
      : dir_(std::move(dir)), ipv6_(ipv6), persisted_(std::move(state)), ca_(std::move(ca)) {}

  void enterState(BackendState state);
  void save();

  std::filesystem::path dir_;
  bool ipv6_;
  PersistedState persisted_;
  CertificateAuthority ca_;
  BackendState state_ = BackendState::NoState;
  std::string loginBase_ = "http://127.0.0.1:0";
  std::string authURL_;
  std::string loginToken_;
  std::optional<IssuedCert> cert_;
  Bus bus_;
  FaultTable faults_;
  std::map<std::string, long> calls_;
};

struct DevNode::OpenResult {
  std::optional<DevNode> node;
  std::string error;
};

// A DNS label made of what the tailnet would keep of a requested hostname.
std::string sanitizeHostLabel(std::string_view requested);

}  // namespace devnode
