#pragma once
// Reads one message body off a buffered stream, piece by piece, by its framing
// (a length, chunked, or until the stream ends). Used for peers' requests and
// backends' answers alike.

#include "http/body_framing.hpp"
#include "http/framing.hpp"
#include "http/stream.hpp"

#include "http/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace sidecar::http {

class BodyReader {
 public:
  BodyReader(Reader& reader, BodyFraming framing, bool keepTrailers);

  // The next piece; an empty view marks the end. The view stays valid until
  // the next call. A failure is final.
  asio::awaitable<Result<std::string_view>> next();
  // Gives back what the last piece held; call once the piece has been used.
  void release();

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  const Headers& trailers() const;

 private:
  Result<std::string_view> fail(std::string text);

  Reader& reader_;
  BodyFraming framing_;
  std::uint64_t left_;
  BodyDecoder decoder_;
  std::size_t unconsumed_ = 0;
  bool done_;
  bool failed_ = false;
};

// "EOF" for an orderly end, otherwise the system's text in lower case.
std::string describeReadError(const error_code& ec);

}  // namespace sidecar::http
