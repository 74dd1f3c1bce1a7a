/*
 * Loads and saves the node's lasting state as one JSON file. Loading falls back to a fresh state
 * when the file cannot be opened, but reports an error when its content is broken, so damaged data
 * is not silently replaced. Saving goes through a temporary file and a rename, and peers use the
 * same keys in both directions.
 */
#include "persisted_state.hpp"

#include "private_file.hpp"
#include "random.hpp"

#include <cstdio>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace devnode {

namespace {

std::string freshNodeAddress() {
  // 127.64.0.0/10, away from 127.0.0.1 and from .0/.255 so that parallel instances rarely meet.
  return "127." + std::to_string(randomBetween(64, 127)) + "." + std::to_string(randomBetween(0, 255)) + "." +
         std::to_string(randomBetween(1, 254));
}

Peer ownerPeer(std::string ip) {
  return Peer{std::move(ip), "owner@example.com", "Dev Owner", "https://example.com/owner.png", {}};
}

// Exists in memory only: the random address changes on the next load unless the caller saves it.
PersistedState freshState() {
  PersistedState s;
  s.nodeIPv4 = freshNodeAddress();
  s.peers = {ownerPeer("127.0.0.1"), ownerPeer("::1")};
  return s;
}

// Missing keys become empty strings, but a key of the wrong type makes value() throw, which
// loadState catches and reports. Tags that are not strings are skipped.
Peer peerFromJson(const Json& j) {
  Peer p;
  p.ip = j.value("ip", "");
  p.loginName = j.value("loginName", "");
  p.displayName = j.value("displayName", "");
  p.profilePicURL = j.value("profilePicURL", "");
  if (auto it = j.find("tags"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) p.tags.push_back(t.get<std::string>());
    }
  }
  return p;
}

}  // namespace

Json peerToJson(const Peer& peer) {
  return Json{{"ip", peer.ip},
              {"loginName", peer.loginName},
              {"displayName", peer.displayName},
              {"profilePicURL", peer.profilePicURL},
              {"tags", peer.tags}};
}

LoadResult loadState(const std::filesystem::path& dir) {
  std::ifstream in(dir / stateFileName);
  if (!in) return {freshState(), {}};
  std::stringstream text;
  text << in.rdbuf();
  Json j = parseJson(text.str());
  // An empty file ends up here too, since empty text is not valid JSON.
  if (j.is_discarded() || !j.is_object()) return {std::nullopt, "state file " + (dir / stateFileName).string() + " is not JSON"};
  try {
    PersistedState s;
    s.loggedIn = j.value("loggedIn", false);
    s.nodeIPv4 = j.value("nodeIPv4", "");
    // A file without an address gets a new random one, which is not written back here.
    if (s.nodeIPv4.empty()) s.nodeIPv4 = freshNodeAddress();
    s.httpsEnabled = j.value("httpsEnabled", false);
    if (auto it = j.find("prefs"); it != j.end() && it->is_object()) s.prefs = *it;
    // Without a peers array the list stays empty; the default peers belong to a fresh state only.
    if (auto it = j.find("peers"); it != j.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (p.is_object()) s.peers.push_back(peerFromJson(p));
      }
    }
    return {s, {}};
  } catch (const Json::exception& e) {
    return {std::nullopt, "state file " + (dir / stateFileName).string() + ": " + e.what()};
  }
}

std::string saveState(const std::filesystem::path& dir, const PersistedState& state) {
  Json j{{"loggedIn", state.loggedIn},
         {"nodeIPv4", state.nodeIPv4},
         {"httpsEnabled", state.httpsEnabled},
         {"prefs", state.prefs},
         {"peers", Json::array()}};
  for (const auto& p : state.peers) j["peers"].push_back(peerToJson(p));
  std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

  auto final = dir / stateFileName;
  // It sits in the same directory so that the rename stays within one file system and replaces the
  // old file in one step.
  auto tmp = dir / (std::string(stateFileName) + ".tmp");
  // Returning before the rename leaves the previous state file untouched.
  if (auto err = writeWholeFile(tmp, text, 0600); !err.empty()) return err;
  if (::rename(tmp.c_str(), final.c_str()) != 0) return "rename " + final.string() + ": " + std::strerror(errno);
  return {};
}

}  // namespace devnode
