#pragma once
// Decoding a request body sent with the chunked transfer coding (RFC 9112
// section 7.1), sans-I/O: fed the bytes after the head in any split, it
// yields the body once the last chunk and the trailer section have arrived.
// Extensions are skipped and trailer fields dropped; the decoded body, each
// chunk-size line and the trailer section are bounded.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api_error.hpp"

namespace mirelo {

class ChunkedBody {
 public:
  enum class Progress { needMore, complete, rejected };

  // Consumes bytes up to the end of the body (the rest is left: see
  // bytesBeyond()). Not to be fed again once it returned complete or rejected.
  Progress feed(std::string_view bytes);

  // The decoded body, once complete.
  std::string& body() { return body_; }
  // The rejection, once rejected.
  const APIError& rejection() const { return *rejection_; }
  // Bytes that followed the end of the body in the feed that completed it.
  std::size_t bytesBeyond() const { return beyond_; }

 private:
  enum class State { size, extension, sizeLF, data, dataCR, dataLF, trailer, trailerLF, done };

  Progress reject(APIError error);

  State state_ = State::size;
  std::string body_;
  std::size_t chunkLeft_ = 0;
  std::size_t lineBytes_ = 0;  // of the current chunk-size line
  bool sawDigit_ = false;
  std::size_t trailerBytes_ = 0;  // of the whole trailer section
  std::size_t trailerLineBytes_ = 0;
  std::size_t beyond_ = 0;
  std::optional<APIError> rejection_;
};

}  // namespace mirelo
