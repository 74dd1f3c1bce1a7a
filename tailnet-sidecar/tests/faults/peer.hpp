#pragma once
// A tailnet peer: a blocking TLS client of the node's port 443 that trusts
// the development node's authority and names the node by its DNS name.
// Reads give up after a 20-second safety time-out.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace sidecar::testing {

class Sidecar;

// One answer as the peer saw it.
struct Reply {
  int status = 0;      // 0: no head arrived
  std::string head;    // status line and fields, up to the blank line
  std::string body;    // decoded (chunks joined)
  bool complete = false;  // the body ended as its framing said
  int interim = 0;        // informational answers before this one
  std::string header(std::string_view name) const;  // first value, "" when absent
};

// Parses one answer at the start of `bytes` (HEAD answers: no body).
Reply parseReply(const std::string& bytes, bool headRequest = false);

// A TCP connection to ip:port from `source` (any address when empty); -1 on failure.
int tcpConnect(const std::string& ip, int port, const std::string& source = "");

// The first flight of a TLS client for `serverName`, as it goes on the wire.
std::string clientHello(const std::string& serverName);

class Peer {
 public:
  // Connects and completes the handshake; ok() says whether that worked.
  explicit Peer(const Sidecar& s, const std::string& source = "");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  const std::string& failure() const { return failure_; }
  bool send(std::string_view bytes);
  // Until the server closes (or resets) the connection.
  std::string readAll();
  // Until `text` has arrived (or the connection ends); what arrived so far.
  std::string readUntil(std::string_view text);
  // One whole answer on a connection that may stay open.
  Reply readReply(bool headRequest = false);
  // Holds at most about `bytes` unread in the kernel: a larger answer stays
  // in flight at the sender until this peer reads it.
  void limitReceiveBuffer(int bytes);
  // Ends the sending side (TLS close_notify, then a TCP half-close).
  void closeWrite();
  // Ends the connection with a reset instead of a close.
  void reset();

 private:
  bool fill();
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffered_;
  bool ended_ = false;
  std::string failure_;
};

// One request on a new connection from `source`, with "Connection: close".
Reply fetch(const Sidecar& s, const std::string& target, const std::string& extraHeaders = "",
            const std::string& source = "", const std::string& method = "GET");

}  // namespace sidecar::testing
