#pragma once
// An HTTP/1.1 backend on loopback that records every request it receives.
// Runs its own io_context on its own thread; every public call is safe from
// any thread.
//
// Routes (anything else: 200 with a fixed text body):
//   /download?bytes=N[&chunked=1]  N bytes of a fixed pattern (length or chunked)
//   /upload                        reads the body; answers "bytes=N sum=S"
//   /sse                           an event stream: "data: first", then, after
//                                  releaseStreams(), "data: second" and the end
//   /ws                            WebSocket echo
//   /reset /garbage /stall         a reset, a non-HTTP answer, no answer until released
//   /early-hints                   103 then 200
//   /h2c                           101 with the wrong upgrade type
//   /status/N                      status N with an empty body
//   /trailers                      a chunked body with a trailer field
//   /close                         an answer without a length, ended by closing
//   /identity                      an HTML page listing the identity and forwarding headers

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_backend {

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::uint64_t bodyBytes = 0;
  std::uint64_t bodySum = 0;  // see patternSum
  std::string bodyStart;      // the first KiB

  // Every value of the name (ASCII case ignored).
  std::vector<std::string> values(const std::string& name) const;
};

// The byte at offset i of downloads and of the uploads tests send.
char patternByte(std::uint64_t i);
// A checksum both sides can compute over a stream.
std::uint64_t patternSum(std::uint64_t sum, const char* data, std::size_t n);

// Tests read back what arrived; a benchmark's millions of requests must not
// pile up (the log's growth, copied under its lock, stalls every answer).
enum class Recording { kept, dropped };

class Backend {
 public:
  // port 0: the system picks one. `fixedBody` is the default route's body.
  explicit Backend(std::uint16_t port = 0, std::string fixedBody = "hello from the backend\n",
                   std::string address = "127.0.0.1", Recording recording = Recording::kept);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::uint16_t port() const;
  std::vector<Recorded> requests() const;  // empty with Recording::dropped
  std::size_t connections() const;  // accepted so far
  // Lets held streams (/sse, /stall) go on.
  void releaseStreams();
  // Runs on the calling thread until the process ends (for the program).
  void wait();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace test_backend
