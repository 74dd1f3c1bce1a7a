#pragma once
// Reading HTTP/1.1 heads and bodies from bytes, with the strict policy a
// front door needs (RFC 9112): anything a second parser might frame
// differently is refused, so no request can be smuggled past us.

#include "http/body_framing.hpp"
#include "http/message.hpp"

#include "http/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sidecar::http {

struct HeadError {
  int status = 400;  // 400, 431 or 505
  std::string reason;
};

struct NeedMore {};

template <class H>
struct ParsedHead {
  H head;
  std::size_t consumed = 0;  // bytes of the head, final empty line included
};

template <class H>
using HeadOutcome = std::variant<NeedMore, ParsedHead<H>, HeadError>;

HeadOutcome<RequestHead> parseRequestHead(std::string_view bytes);

// Where a head ends, over bytes that arrive piece by piece: each call looks
// only at bytes no earlier call has seen, so finding a head costs time linear
// in its size however its reads are split. The head is parsed once, whole.
class HeadScanner {
 public:
  // `bytes`: everything received so far (earlier calls saw a prefix of it).
  // The head's length with its empty line, or 0 while it has not ended.
  std::size_t scan(std::string_view bytes);
  std::size_t end() const { return end_; }
  // Something other than the blank lines tolerated before a head is here.
  bool begun() const { return begun_; }

 private:
  std::size_t pos_ = 0;
  std::size_t lineStart_ = 0;
  std::size_t end_ = 0;
  bool sawLine_ = false;
  bool begun_ = false;
};
HeadOutcome<ResponseHead> parseResponseHead(std::string_view bytes);

// How the request body is framed, or why the request is refused.
std::variant<BodyFraming, HeadError> requestFraming(const RequestHead& head);

// How a backend's answer is framed; fails on a framing we cannot relay.
Result<BodyFraming> responseFraming(const ResponseHead& head, bool headRequest);

bool isToken(std::string_view s);
// A header value we are willing to put on the wire: no CR, LF, NUL or other
// controls (HTAB allowed).
bool isValidFieldValue(std::string_view s);

// Chunked transfer coding, one step at a time over whatever bytes are there.
class BodyDecoder {
 public:
  explicit BodyDecoder(bool keepTrailers) : keepTrailers_(keepTrailers) {}

  struct Step {
    std::size_t consumed = 0;
    std::string_view data;  // a view into the input
    bool done = false;
    std::optional<std::string> error;
  };
  // Consumes a prefix of `in`; consumed == 0 without data or done: more bytes
  // needed, and the next call gets the same bytes and more.
  Step decode(std::string_view in);
  const Headers& trailers() const { return trailers_; }

 private:
  enum class Phase { Size, Data, DataEnd, Trailer, Done };
  Phase phase_ = Phase::Size;
  std::uint64_t left_ = 0;
  std::size_t trailerBytes_ = 0;
  std::size_t scanned_ = 0;  // of the current line, searched without a line feed
  bool keepTrailers_;
  Headers trailers_;
};

}  // namespace sidecar::http
