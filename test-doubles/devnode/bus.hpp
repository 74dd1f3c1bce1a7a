#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devnode {

// What one bus line carries; an empty field is written as null.
struct Notification {
  std::optional<std::string> errMessage;
  std::optional<std::string> browseToURL;
  std::optional<int> state;
};

// The bus line as the daemon writes it: compact JSON and a line feed.
std::string notificationLine(const Notification& n, const std::string& sessionId);

// The queue of one open watch; owned by the connection that streams it.
class BusWatcher {
 public:
  BusWatcher(boost::asio::any_io_executor ex, std::string sessionId);

  void push(Notification n);
  void end();  // the stream closes after what is queued

  std::deque<Notification> pending;
  bool ended = false;
  boost::asio::steady_timer wake;  // cancelled to wake the streaming connection
  const std::string sessionId;
};

class Bus {
 public:
  void add(const std::shared_ptr<BusWatcher>& watcher);
  void publish(const Notification& n);
  void endAll();

 private:
  std::vector<std::weak_ptr<BusWatcher>> watchers_;
};

}  // namespace devnode
