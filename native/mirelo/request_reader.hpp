#pragma once
// Reading one request: a sans-I/O reader that is fed received bytes, and the
// coroutine that feeds it from a connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_error.hpp"
#include "connection.hpp"
#include "failure.hpp"
#include "http_request.hpp"

namespace mirelo {

class RequestReader {
 public:
  // Appends bytes. Returns the request, or a rejection (oversized head,
  // oversized or negative Content-Length), once known; nothing while more
  // bytes are needed. Not to be fed again after it returned something.
  std::optional<Result<HTTPRequest>> feed(std::string_view bytes);

  // How many more bytes would complete the request, when the head is known.
  std::optional<std::size_t> bytesStillExpected() const;

  // The answer when the peer ends its side before the request is complete.
  static APIError closedEarly();

 private:
  struct Head {
    HTTPRequest request;  // without its body
    std::size_t bodyStart = 0;
    std::size_t contentLength = 0;
  };

  std::optional<Result<HTTPRequest>> finishIfComplete();

  std::string buffer_;
  std::size_t searchedUpTo_ = 0;
  std::optional<Head> head_;
};

// Parses the bytes before the terminator into method, path and headers.
HTTPRequest parseHead(std::string_view headBytes);
// Content-Length as the reader reads it: optional sign and ASCII digits
// within the signed 64-bit range; anything else is 0.
std::int64_t parseContentLength(std::string_view text);

// Reads exactly one request. Fails with the reader's APIError, with
// closedEarly() at end of stream, or with the connection's NetworkError.
asio::awaitable<Result<HTTPRequest>> readRequest(Connection& connection);

}  // namespace mirelo
