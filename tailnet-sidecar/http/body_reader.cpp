/*
 * Hands out a message body as views straight into the reader's buffer, filling it from the stream
 * only when the buffered bytes yield nothing. Each next() first consumes the bytes behind the view
 * it returned before, so one piece is outstanding at a time. A length is counted down here, a
 * chunked body goes through the decoder, and a close-delimited one ends with the stream.
 */
#include "http/body_reader.hpp"

#include <boost/asio/ssl/error.hpp>

#include <cctype>

namespace sidecar::http {

// An empty body is done from the start, so next() never waits on a peer that has nothing to send.
BodyReader::BodyReader(Reader& reader, BodyFraming framing, bool keepTrailers)
    : reader_(reader), framing_(framing), left_(framing.length), decoder_(keepTrailers),
      done_(framing.kind == BodyKind::None || (framing.kind == BodyKind::Length && framing.length == 0)) {}

const Headers& BodyReader::trailers() const { return decoder_.trailers(); }

Result<std::string_view> BodyReader::fail(std::string text) {
  failed_ = true;
  return Error{std::move(text)};
}

void BodyReader::release() {
  reader_.consume(unconsumed_);
  unconsumed_ = 0;
}

asio::awaitable<Result<std::string_view>> BodyReader::next() {
  release();
  if (failed_) co_return Error{"body already failed"};
  if (done_) co_return std::string_view();
  for (;;) {
    auto pending = reader_.pending();
    switch (framing_.kind) {
      case BodyKind::Length:
        if (!pending.empty()) {
          // With left_ at 10 and 4096 bytes pending, n is 10; the other 4086 stay in the reader
          // for the next message.
          auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, pending.size()));
          left_ -= n;
          done_ = left_ == 0;
          unconsumed_ = n;
          co_return pending.substr(0, n);
        }
        break;
      case BodyKind::UntilClose:
        if (!pending.empty()) {
          unconsumed_ = pending.size();
          co_return pending;
        }
        break;
      case BodyKind::Chunked: {
        auto step = decoder_.decode(pending);
        if (step.error) co_return fail("invalid chunked body: " + *step.error);
        if (step.done) {
          reader_.consume(step.consumed);
          done_ = true;
          co_return std::string_view();
        }
        if (!step.data.empty()) {
          unconsumed_ = step.consumed;
          co_return step.data;
        }
        // A size line or the CRLF after chunk data is progress without data: drop it and decode
        // again, since the next bytes may already be buffered and a read could wait for nothing.
        if (step.consumed > 0) {
          reader_.consume(step.consumed);
          continue;
        }
        break;
      }
      case BodyKind::None:
        done_ = true;
        co_return std::string_view();
    }
    auto ec = co_await reader_.fill();
    if (ec) {
      // A close-delimited body ends with the stream; a TLS peer that skips
      // close_notify still ends it (there is no length to fall short of).
      if (framing_.kind == BodyKind::UntilClose &&
          (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)) {
        done_ = true;
        co_return std::string_view();
      }
      // A stream that ends before its length or its last chunk has cut the body short.
      co_return fail(ec == asio::error::eof ? "unexpected EOF" : describeReadError(ec));
    }
  }
}

std::string describeReadError(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  auto text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace sidecar::http
