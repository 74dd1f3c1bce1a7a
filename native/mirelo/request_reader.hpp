#pragma once
// Reading one request: a sans-I/O reader that is fed received bytes, and the
// coroutines that feed it from a connection, the head first, so that the
// head can be judged (the token) before the body is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_error.hpp"
#include "chunked_body.hpp"
#include "connection.hpp"
#include "failure.hpp"
#include "http_request.hpp"

namespace mirelo {

class RequestReader {
 public:
  // Appends bytes. Returns the request, or a rejection (oversized head, body
  // or chunk line, a negative Content-Length, a framing it refuses), once
  // known; nothing while more bytes are needed. Not to be fed again after it
  // returned something.
  std::optional<Result<HTTPRequest>> feed(std::string_view bytes);

  // The request without its body, once the head is complete and accepted
  // (until feed() has returned the whole request).
  const HTTPRequest* head() const { return head_ ? &head_->request : nullptr; }
  // How many more bytes would complete the request, when that is known (a
  // Content-Length body).
  std::optional<std::size_t> bytesStillExpected() const;
  // Whether bytes beyond the end of the request arrived with it.
  bool bytesBeyondRequest() const { return bytesBeyond_; }

  // The answer when the peer ends its side before the request is complete.
  static APIError closedEarly();

 private:
  struct Head {
    HTTPRequest request;  // without its body
    std::size_t bodyStart = 0;
    std::size_t contentLength = 0;
    std::optional<ChunkedBody> chunked;
  };

  std::optional<Result<HTTPRequest>> acceptHead(std::size_t terminatorAt);
  std::optional<Result<HTTPRequest>> feedChunked(std::string_view bytes);
  std::optional<Result<HTTPRequest>> finishIfComplete();

  std::string buffer_;
  std::size_t searchedUpTo_ = 0;
  std::optional<Head> head_;
  bool bytesBeyond_ = false;
};

// Parses the bytes before the terminator into method, path and headers. With
// `transferCodings`, the values of every Transfer-Encoding line are added to
// it, joined by ", " (repeated lines make one list).
HTTPRequest parseHead(std::string_view headBytes, std::string* transferCodings = nullptr);
// Content-Length as the reader reads it: optional sign and ASCII digits
// within the signed 64-bit range; anything else is 0.
std::int64_t parseContentLength(std::string_view text);

// One request being read from a connection.
struct IncomingRequest {
  RequestReader reader;
  // The whole request (or its rejection), once feed() has returned it.
  std::optional<Result<HTTPRequest>> finished;

  // The head once known: of the finished request, or the reader's.
  const HTTPRequest* head() const;
};

// Reads until the head is complete (the body may have come with it). Fails
// with the reader's APIError, with closedEarly() at end of stream, 408 when
// the head was not complete within its time, or the connection's NetworkError.
asio::awaitable<Result<void>> readHead(Connection& connection, IncomingRequest& incoming);
// Reads the rest after readHead: the same failures, 408 when the body made
// no progress within its time.
asio::awaitable<Result<HTTPRequest>> readBody(Connection& connection, IncomingRequest& incoming);
// Both.
asio::awaitable<Result<HTTPRequest>> readRequest(Connection& connection);

}  // namespace mirelo
