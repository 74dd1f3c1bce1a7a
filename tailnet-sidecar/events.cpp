/*
 * Turns event records into JSON lines and writes them out. Each emit overload goes through
 * emitRecord, which encodes and writes under one lock and ends the process when the writer reports
 * an error. The log, error and status helpers build a record and take the same path.
 */
#include "events.hpp"

#include <common/json_string.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace sidecar {
namespace {

// Event lines are also read as JavaScript, where U+2028 and U+2029 end a line.
void appendString(std::string& out, std::string_view s) {
  common::appendJSONString(out, s, {.escapeLineSeparators = true});
}

// The comma depends on length: `out` holds just "{" before the first key, so anything longer means
// a member precedes. Keys are written unescaped and must be plain literals.
void appendKey(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  appendString(out, value);
}

// Adds members to the object already open in `out`, without braces of its own, which keeps the
// node's fields at the event's level.
void appendInfo(std::string& out, const NodeInfo& n) {
  appendKey(out, "hostname", n.Hostname);
  appendKey(out, "dnsName", n.DNSName);
  out += ",\"ips\":[";
  for (std::size_t i = 0; i < n.IPs.size(); ++i) {
    if (i > 0) out += ',';
    appendString(out, n.IPs[i]);
  }
  out += ']';
  appendKey(out, "loginName", n.LoginName);
  appendKey(out, "displayName", n.DisplayName);
}

// Changes an ASCII capital only, so "Broken pipe" ends the error text as "broken pipe".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string encodeEvent(const MessageEvent& e) {
  std::string out = "{";
  appendKey(out, "event", e.Event);
  appendKey(out, "message", e.Message);
  out += "}\n";
  return out;
}

std::string encodeEvent(const SimpleStatusEvent& e) {
  std::string out = "{";
  appendKey(out, "event", e.Event);
  appendKey(out, "state", e.State);
  if (!e.AuthURL.empty()) appendKey(out, "authUrl", e.AuthURL);
  out += "}\n";
  return out;
}

std::string encodeEvent(const NodeStatusEvent& e) {
  std::string out = "{";
  appendKey(out, "event", e.Event);
  appendKey(out, "state", e.State);
  appendInfo(out, e.nodeInfo);
  if (!e.URL.empty()) appendKey(out, "url", e.URL);
  out += "}\n";
  return out;
}

Writer fdWriter(int fd) {
  return [fd](std::string_view line) -> tailnet_node::Result<void> {
    // write may take part of the line; the rest is sent by further rounds until nothing remains.
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        // A signal interrupted the call before any byte was written, so the same bytes are tried
        // again.
        if (errno == EINTR) continue;
        return tailnet_node::Error{"write /dev/stdout: " + lowerFirst(std::strerror(errno))};
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

Emitter::Emitter(int fd) : writer_(fdWriter(fd)) {}
Emitter::Emitter(Writer writer) : writer_(std::move(writer)) {}

template <class E>
void Emitter::emitRecord(const E& e) {
  std::unique_lock lock(mu_);
  const std::string line = encodeEvent(e);
  if (auto r = writer_(line); !r) {
    // Written straight to standard error: going through log() would lock the mutex this thread
    // already holds.
    const std::string msg = format("%s: cannot write to stdout: %v\n", kProgramName, r.error());
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
    // At once and with the lock held: no other line and no clean-up may follow.
    ::_exit(2);
  }
}

void Emitter::emit(const MessageEvent& e) { emitRecord(e); }
void Emitter::emit(const SimpleStatusEvent& e) { emitRecord(e); }
void Emitter::emit(const NodeStatusEvent& e) { emitRecord(e); }

// Inner line feeds stay and are escaped by the encoder; a text of line feeds alone still gives an
// event, with an empty message.
void Emitter::log(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  emit(MessageEvent{"log", std::string(text)});
}

void Emitter::fatal(const tailnet_node::Error& err) { emit(MessageEvent{"error", err.message}); }

void Emitter::starting() { emit(SimpleStatusEvent{"status", "starting", ""}); }

void Emitter::needsLogin(std::string_view url) {
  emit(SimpleStatusEvent{"status", "needs-login", std::string(url)});
}

std::size_t LogWriter::write(std::string_view bytes) {
  // The bytes are an argument, not the format, so a percent sign in them stays literal.
  e_.logf("%s", bytes);
  // Reports all bytes as taken, including trailing line feeds that log() drops.
  return bytes.size();
}

}  // namespace sidecar
