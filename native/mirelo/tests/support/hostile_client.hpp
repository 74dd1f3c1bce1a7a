#pragma once
// A client that can misbehave on purpose: stop at any byte, leave with a
// reset or a FIN, read a few bytes at a time through a small receive buffer.
// Every wait has a generous safety time-out so that a wedged server fails
// the test instead of hanging it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::testing {

inline constexpr std::chrono::milliseconds kSafety = std::chrono::seconds(20);

class HostileClient {
 public:
  // `receiveBuffer` > 0 sets SO_RCVBUF before connecting.
  explicit HostileClient(unsigned short port, int receiveBuffer = 0);
  ~HostileClient();
  HostileClient(const HostileClient&) = delete;
  HostileClient& operator=(const HostileClient&) = delete;

  bool connected() const { return fd_ >= 0 && error_ == 0; }
  int fd() const { return fd_; }
  int error() const { return error_; }

  // False once the peer is gone.
  bool send(std::string_view bytes);
  // Appends up to `most` bytes to received(); 0 at end of stream or on an
  // error or the safety time-out.
  std::size_t readSome(std::size_t most, std::chrono::milliseconds safety = kSafety);
  // Reads until received() holds `marker` `times` times (true) or the stream ends.
  bool readUntil(std::string_view marker, int times = 1);
  // Reads until the server closes; returns everything received.
  const std::string& readToEnd();
  const std::string& received() const { return received_; }

  // Leaving: an abortive close (RST) or an orderly one (FIN).
  void dropWithReset();
  void dropWithFin();
  void shutdownWrite();

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string received_;
};

// Reads every client until the server has closed it (or the safety time-out).
void readAllToEnd(const std::vector<HostileClient*>& clients);

enum class Leaving { reset, fin };
const char* nameOf(Leaving leaving);
void leave(HostileClient& client, Leaving leaving);

// Requests as a client writes them, with the server's token unless told otherwise.
std::string authorization(std::string_view token);
std::string requestWith(std::string_view method, std::string_view target, std::string_view headers,
                        std::string_view body);
std::string chatRequest(std::string_view body, std::string_view headers);
std::string chatBody(std::string_view prompt, bool stream, std::string_view rest = "");
std::string healthRequest(std::string_view headers);

// The status of a raw response (0 if none), and its body.
int statusOf(std::string_view response);
std::string bodyOf(std::string_view response);

}  // namespace mirelo::testing
