#pragma once

#include "dev_node.hpp"
#include "json.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>

namespace devnode {

// The daemon's JSON shapes of the node as it stands.
Json statusView(const DevNode& node, bool withPeers);
Json currentProfileView(const DevNode& node);
// nullopt when nobody on the tailnet has that address.
std::optional<Json> whoisView(const DevNode& node, const boost::asio::ip::address& addr);

inline constexpr long long ownerUserID = 1001;

}  // namespace devnode
