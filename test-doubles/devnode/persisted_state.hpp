#pragma once

#include "json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace devnode {

struct Peer {
  std::string ip;  // canonical text form
  std::string loginName;
  std::string displayName;
  std::string profilePicURL;
  std::vector<std::string> tags;
};

// Everything that survives a restart, kept in DIR/devnode-state.json.
struct PersistedState {
  bool loggedIn = false;
  std::string nodeIPv4;
  bool httpsEnabled = false;
  Json prefs = Json::object();
  std::vector<Peer> peers;
};

inline constexpr const char* stateFileName = "devnode-state.json";

// A fresh state (new random node address, default peers) when the file is missing.
struct LoadResult {
  std::optional<PersistedState> state;
  std::string error;
};
LoadResult loadState(const std::filesystem::path& dir);

// Written to a temporary file and renamed over the old one; returns an error text or "".
std::string saveState(const std::filesystem::path& dir, const PersistedState& state);

Json peerToJson(const Peer& peer);

}  // namespace devnode
