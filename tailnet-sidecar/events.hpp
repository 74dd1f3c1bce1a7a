#pragma once
// The event stream: the only writer of standard output. Every line is one
// compact JSON object (keys in record order, HTML escaping off); see
// encodeEvent for the exact string escaping.
//
// Threads: Emitter is safe to call from any thread; one mutex covers the
// encoding and the write of one event, so lines never interleave.
// Failure: a failed write prints "ovra-sidecar: cannot write to stdout: ..."
// on standard error and ends the process at once with status 2.

#include "format.hpp"

#include <tailnet_node/result.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

inline constexpr std::string_view kProgramName = "ovra-sidecar";

struct MessageEvent {
  std::string Event;
  std::string Message;
};

struct SimpleStatusEvent {
  std::string Event;
  std::string State;
  std::string AuthURL;  // omitted when empty
};

struct NodeInfo {
  std::string Hostname;
  std::string DNSName;
  std::vector<std::string> IPs;  // always written, "[]" when empty
  std::string LoginName;
  std::string DisplayName;
};

struct NodeStatusEvent {
  std::string Event;
  std::string State;
  NodeInfo nodeInfo;  // written inline at this level
  std::string URL;    // omitted when empty
};

// One JSON line each, with its line feed. Strings: `"` `\` escaped, \n \r \t
// \b \f short, other controls \u00XX, U+2028/U+2029 escaped (a line never
// breaks in a JavaScript reader), invalid UTF-8 bytes as \ufffd.
std::string encodeEvent(const MessageEvent& e);
std::string encodeEvent(const SimpleStatusEvent& e);
std::string encodeEvent(const NodeStatusEvent& e);

// Receives one whole line per call; an error ends the process (see above).
using Writer = std::function<tailnet_node::Result<void>(std::string_view line)>;

// A writer onto a file descriptor; errors read "write /dev/stdout: <cause>".
Writer fdWriter(int fd);

class Emitter {
 public:
  explicit Emitter(int fd);
  explicit Emitter(Writer writer);

  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  void emit(const MessageEvent& e);
  void emit(const SimpleStatusEvent& e);
  void emit(const NodeStatusEvent& e);

  // A "log" event with the text, every trailing "\n" removed.
  void log(std::string_view text);

  template <class... A>
  void logf(std::string_view fmt, const A&... args) {
    log(format(fmt, args...));
  }

  // The "error" event; ending the process is the caller's business.
  void fatal(const tailnet_node::Error& err);
  void starting();
  void needsLogin(std::string_view url);

 private:
  template <class E>
  void emitRecord(const E& e);

  std::mutex mu_;
  Writer writer_;
};

// A byte sink for components that log through plain text: each write is one
// log event (a record ending in a line feed gives one event without it).
class LogWriter {
 public:
  explicit LogWriter(Emitter& e) : e_(e) {}
  std::size_t write(std::string_view bytes);

 private:
  Emitter& e_;
};

}  // namespace sidecar
