#pragma once
// A backend that misbehaves on purpose, by path, written with raw bytes so
// that it can break HTTP in ways a library would not let it. Plain blocking
// sockets, one thread per connection; it records the path of every request
// whose head it read.
//
//   /ok              200 "ok", keep-alive
//   /reset-before    a reset instead of an answer (and of reading a body)
//   /reset-mid       a head promising 100 bytes, 10 of them, then a reset
//   /close-mid       the same, then an orderly close
//   /garbage         bytes that are not HTTP
//   /bad-status      a status line without a number
//   /bad-chunk       a chunked body with a chunk size that is not hex
//   /length-and-chunked, /two-lengths   ambiguous framing
//   /control-in-value  a field value holding a control character
//   /huge-head       a 300 KiB head
//   /endless-head    head bytes without end, until the peer goes
//   /endless-interim 103 answers without end, until the peer goes
//   /early-answer    413 and a close before reading the request body
//   /stall           no answer until release(), then 200
//   /close-idle      200 keep-alive, then the connection is closed
//   /close-with-answer  the same, the close in the answer's own segment
//   /body-after-head       a HEAD answered with a body, in the same write
//   /late-body-after-head  the same, the body 20 ms after the head
//   /drop-next       200 keep-alive; the next request on the connection is
//                    read and then the connection reset without an answer

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sidecar::testing {

class ScriptedBackend {
 public:
  ScriptedBackend();
  ~ScriptedBackend();
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const;
  std::size_t connections() const;
  // Connections accepted and not yet closed.
  std::size_t openConnections() const;
  // Requests to /stall now held, and lets them (and later ones) go on.
  std::size_t stalled() const;
  // Waits (20 s at most) until `n` requests are held; false if they never are.
  bool awaitStalled(std::size_t n) const;
  void release();
  // Holds /stall requests again.
  void hold();

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::size_t stalled_ = 0;
  std::size_t accepted_ = 0;
  std::vector<std::string> paths_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
};

}  // namespace sidecar::testing
