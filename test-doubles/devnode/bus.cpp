/*
 * Hands notifications to the open watches and formats them as bus lines. publish() queues a copy
 * with each live watcher, whose cancelled timer wakes the connection that streams the queue. The
 * bus keeps weak pointers, so it does not keep a closed connection's watcher alive.
 */
#include "bus.hpp"

#include "json.hpp"

#include <algorithm>

namespace devnode {

std::string notificationLine(const Notification& n, const std::string& sessionId) {
  Json j;
  j["Version"] = "devnode";
  j["SessionID"] = sessionId;
  j["ErrMessage"] = n.errMessage ? Json(*n.errMessage) : Json(nullptr);
  j["LoginFinished"] = nullptr;
  j["State"] = n.state ? Json(*n.state) : Json(nullptr);
  j["Prefs"] = nullptr;
  j["NetMap"] = nullptr;
  j["Engine"] = nullptr;
  j["BrowseToURL"] = n.browseToURL ? Json(*n.browseToURL) : Json(nullptr);
  return dumpJson(j) + "\n";
}

BusWatcher::BusWatcher(boost::asio::any_io_executor ex, std::string id)
    : wake(std::move(ex), boost::asio::steady_timer::time_point::max()), sessionId(std::move(id)) {}

void BusWatcher::push(Notification n) {
  // Nothing joins the queue after end(), so the stream can finish once it is drained.
  if (ended) return;
  pending.push_back(std::move(n));
  wake.cancel();
}

void BusWatcher::end() {
  ended = true;
  wake.cancel();
}

void Bus::add(const std::shared_ptr<BusWatcher>& watcher) {
  // Expired entries are dropped here and in publish(), which keeps the list from growing as
  // connections come and go.
  std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
  watchers_.push_back(watcher);
}

void Bus::publish(const Notification& n) {
  std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
  for (auto& w : watchers_) {
    if (auto live = w.lock()) live->push(n);
  }
}

void Bus::endAll() {
  for (auto& w : watchers_) {
    if (auto live = w.lock()) live->end();
  }
  watchers_.clear();
}

}  // namespace devnode
