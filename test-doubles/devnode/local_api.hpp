/*
 * Declares the router for the local API, which keeps no state of its own beyond a reference to the
 * node it reports on and changes.
 */
#pragma once

#include "dev_node.hpp"
#include "router.hpp"

namespace devnode {

// The daemon's LocalAPI endpoints under /localapi/v0/.
class LocalApi final : public Router {
 public:
  explicit LocalApi(DevNode& node) : node_(node) {}
  Preflight preflight(const Request& req) override;
  Outcome route(const Request& req) override;

 private:
  Reply start(const Request& req);
  Reply prefs(const Request& req);
  Reply whois(const Request& req);
  Reply cert(const Request& req, const std::string& domain);

  // Held by reference, so the node must outlive this object.
  DevNode& node_;
};

inline constexpr const char* localApiHost = "local-tailscaled.sock";
inline constexpr std::string_view localApiPrefix = "/localapi/v0/";

}  // namespace devnode
