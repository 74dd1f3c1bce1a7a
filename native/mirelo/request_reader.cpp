/*
 * Turns received bytes into one HTTPRequest or an APIError. readUntil receives from the connection
 * and hands each delivery to RequestReader::feed, which gathers bytes until the blank line, has
 * parseHead take the head apart, and then either counts off Content-Length bytes or passes the
 * rest through a ChunkedBody. head_ marks the phase: empty while the head is awaited, set while
 * the body is, and empty again once the request has been returned. readHead and readBody share one
 * IncomingRequest, because part of the body may already have arrived with the head.
 */
#include "request_reader.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/error.hpp>

#include "common/ascii.hpp"
#include "limits.hpp"
#include "unicode.hpp"

namespace mirelo {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

// Yields at least one part, even for empty text, so parseHead can take front() unchecked; two
// separators in a row give an empty part. The parts are views into text and must not outlive it.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto found = text.find(separator, start);
    if (found == std::string_view::npos) break;
    parts.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

APIError tooLargeHead() {
  return {431, "The request head is larger than " + std::to_string(kMaxHeadBytes) + " bytes.", "invalid_request_error"};
}

APIError tooLargeBody() {
  return {413, "The request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes.", "invalid_request_error"};
}

APIError negativeLength() { return {400, "Content-Length must not be negative.", "invalid_request_error"}; }

// Two framings at once is how requests are smuggled past a proxy (RFC 9112
// section 6.1); refused rather than guessed at.
APIError twoFramings() {
  return {400, "A request must not carry both Content-Length and Transfer-Encoding.", "invalid_request_error"};
}

APIError unsupportedCoding() {
  return {400, "Transfer-Encoding must be chunked; no other transfer coding is supported.", "invalid_request_error"};
}

// 30000 ms reads "30 seconds", 1000 ms "1 second" and 1500 ms "1500 milliseconds", so nothing is
// rounded away.
std::string durationText(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 1000 != 0) return std::to_string(count) + " milliseconds";
  return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
}

APIError headTooSlow(const Timeouts& timeouts) {
  return {408, "The request head was not complete within " + durationText(timeouts.head) + " of connecting.",
          "invalid_request_error"};
}

APIError bodyTooSlow(const Timeouts& timeouts) {
  return {408, "The request body made no progress for " + durationText(timeouts.bodyProgress) + ".",
          "invalid_request_error"};
}

}  // namespace

std::int64_t parseContentLength(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // The characters are all checked before any arithmetic, so "12a" gives 0, not 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate as a negative number so that the minimum itself fits.
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. At value -922337203685477580 a
    // digit 8 still passes and gives exactly the minimum; a digit 9 makes the bound
    // -922337203685477579, so the result is 0.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow.
  if (value == std::numeric_limits<std::int64_t>::min()) return 0;
  return -value;
}

HTTPRequest parseHead(std::string_view headBytes, std::string* transferCodings) {
  // Split before decoding: CR, LF, colon, space and "?" are ASCII, which no
  // invalid UTF-8 sequence takes in, so the pieces decode as the whole would.
  const auto lines = splitAll(headBytes, "\r\n");
  const auto words = splitAll(lines.front(), " ");

  HTTPRequest request;
  request.method = decodeUTF8Lossy(words.front());
  // A request line of a single word, such as "GET", gets the path "/".
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view("/");
  request.path = decodeUTF8Lossy(target.substr(0, target.find('?')));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    // A line without a colon is skipped, not refused.
    if (colon == std::string_view::npos) continue;
    std::string name = lowerCased(decodeUTF8Lossy(line.substr(0, colon)));
    const std::string_view sent = common::trimOWS(line.substr(colon + 1));
    std::string value = decodeUTF8Lossy(sent);
    // The raw bytes are kept only when decoding changed them. A repeated header replaces the
    // earlier value, so a clean later line must also drop the bytes stored for the earlier one.
    if (value != sent) {
      request.headerBytes.insert_or_assign(name, std::string(sent));
    } else {
      request.headerBytes.erase(name);
    }
    // headers keeps only the last line of a name, so the full list is gathered here, before value
    // is moved away: "gzip" followed by "chunked" gives "gzip, chunked".
    if (transferCodings != nullptr && name == "transfer-encoding") {
      if (!transferCodings->empty()) *transferCodings += ", ";
      *transferCodings += value;
    }
    request.headers.insert_or_assign(std::move(name), std::move(value));
  }
  return request;
}

APIError RequestReader::closedEarly() {
  return {400, "Connection closed before the request was complete.", "invalid_request_error"};
}

std::optional<Result<HTTPRequest>> RequestReader::feed(std::string_view bytes) {
  if (head_ && head_->chunked) return feedChunked(bytes);
  buffer_.append(bytes);
  // A Content-Length body is appended behind the head in the same buffer, so bodyStart stays a
  // valid index.
  if (head_) return finishIfComplete();
  // The terminator may straddle the previous delivery.
  const std::size_t from = searchedUpTo_ >= 3 ? searchedUpTo_ - 3 : 0;
  const auto found = buffer_.find(kTerminator, from);
  if (found == std::string::npos) {
    searchedUpTo_ = buffer_.size();
    // Any terminator still to come would end beyond the limit.
    if (buffer_.size() >= kMaxHeadBytes) return Result<HTTPRequest>(tooLargeHead());
    return std::nullopt;
  }
  return acceptHead(found);
}

std::optional<Result<HTTPRequest>> RequestReader::acceptHead(std::size_t terminatorAt) {
  const std::size_t bodyStart = terminatorAt + kTerminator.size();
  // feed() checks the size only while no terminator is found; a delivery that crosses the limit
  // and brings the terminator with it is caught here.
  if (bodyStart > kMaxHeadBytes) return Result<HTTPRequest>(tooLargeHead());

  std::string codings;
  HTTPRequest request = parseHead(std::string_view(buffer_).substr(0, terminatorAt), &codings);
  const std::string* lengthText = request.header("content-length");
  if (request.header("transfer-encoding") != nullptr) {
    if (lengthText != nullptr) return Result<HTTPRequest>(twoFramings());
    // Compares the joined list, not the header's last value, so "gzip, chunked" is refused.
    if (!common::equalsIgnoringCase(common::trimOWS(codings), "chunked")) return Result<HTTPRequest>(unsupportedCoding());
    head_ = Head{std::move(request), bodyStart, 0, ChunkedBody()};
    // Only the decoded body is kept from here on.
    std::string rest = buffer_.substr(bodyStart);
    // rest is a copy, so it survives the emptying of buffer_.
    buffer_ = std::string();
    return feedChunked(rest);
  }
  // Without a Content-Length the length is 0 and finishIfComplete returns the request in this same
  // call. Both checks below must precede the cast to std::size_t, which would turn -1 into a huge
  // length.
  const std::int64_t length = lengthText ? parseContentLength(*lengthText) : 0;
  if (length < 0) return Result<HTTPRequest>(negativeLength());
  if (length > kMaxBodyBytes) return Result<HTTPRequest>(tooLargeBody());
  head_ = Head{std::move(request), bodyStart, static_cast<std::size_t>(length), std::nullopt};
  return finishIfComplete();
}

std::optional<Result<HTTPRequest>> RequestReader::feedChunked(std::string_view bytes) {
  switch (head_->chunked->feed(bytes)) {
    case ChunkedBody::Progress::needMore: return std::nullopt;
    case ChunkedBody::Progress::rejected: return Result<HTTPRequest>(head_->chunked->rejection());
    case ChunkedBody::Progress::complete: break;
  }
  // The decoder lives inside head_, so its count and body are taken before the reset below.
  bytesBeyond_ = head_->chunked->bytesBeyond() > 0;
  HTTPRequest request = std::move(head_->request);
  request.body = std::move(head_->chunked->body());
  head_.reset();
  return Result<HTTPRequest>(std::move(request));
}

std::optional<Result<HTTPRequest>> RequestReader::finishIfComplete() {
  // Cannot wrap: the terminator was found in buffer_, which has only grown since. With bodyStart
  // 100, 250 bytes buffered and a length of 120, have is 150: the body is 120 bytes and the other
  // 30 set bytesBeyond_.
  const std::size_t have = buffer_.size() - head_->bodyStart;
  if (have < head_->contentLength) return std::nullopt;
  bytesBeyond_ = have > head_->contentLength;
  HTTPRequest request = std::move(head_->request);
  request.body = buffer_.substr(head_->bodyStart, head_->contentLength);
  head_.reset();
  return Result<HTTPRequest>(std::move(request));
}

std::optional<std::size_t> RequestReader::bytesStillExpected() const {
  // Before the head is known, or with a chunked body, the remainder is unknown, and readUntil
  // keeps its receive size.
  if (!head_ || head_->chunked) return std::nullopt;
  const std::size_t have = buffer_.size() - head_->bodyStart;
  return have >= head_->contentLength ? 0 : head_->contentLength - have;
}

const HTTPRequest* IncomingRequest::head() const {
  // finished is asked first because the reader gives up its head when it returns the request. A
  // rejection has no head to show.
  if (finished) return finished->ok() ? &finished->value() : nullptr;
  return reader.head();
}

namespace {

enum class Stage { head, body };

// Feeds the reader until `stage` is over: the head known, or the request finished.
asio::awaitable<Result<void>> readUntil(Connection& connection, IncomingRequest& incoming, Stage stage) {
  // Not zero-filled: every receive overwrites what it reports.
  std::size_t chunkSize = kHeadReceiveBytes;
  auto chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
  for (;;) {
    // Tested before receiving: a short request may have arrived whole during readHead, and waiting
    // for more bytes in readBody would then stall until the deadline.
    if (incoming.finished) {
      if (!*incoming.finished) co_return incoming.finished->error();
      co_return Result<void>();
    }
    if (stage == Stage::head && incoming.reader.head() != nullptr) co_return Result<void>();
    // Large bodies come in larger steps, never more than one receive's worth.
    if (const auto expected = incoming.reader.bytesStillExpected(); expected && *expected > chunkSize) {
      // With 300 KiB outstanding the step becomes 300 KiB; with 5 MiB it stops at 1 MiB.
      chunkSize = std::min(*expected, kMaxReceiveBytes);
      chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
    }
    Result<std::size_t> received = co_await connection.receiveSome(std::span<char>(chunk.get(), chunkSize));
    if (!received) {
      const auto* network = received.error().as<NetworkError>();
      if (network != nullptr && network->code == asio::error::eof) co_return RequestReader::closedEarly();
      // The 408 text quotes the configured time, so without timeouts the network error itself is
      // passed on.
      if (network != nullptr && network->code == asio::error::timed_out && connection.timeouts() != nullptr) {
        co_return stage == Stage::head ? headTooSlow(*connection.timeouts()) : bodyTooSlow(*connection.timeouts());
      }
      co_return std::move(received).error();
    }
    // Set anew after each delivery, so the limit applies to the gap between deliveries. The head's
    // deadline is set once in readHead, so sending it slowly wins no extra time.
    if (stage == Stage::body) connection.bodyDeadline();
    auto outcome = incoming.reader.feed(std::string_view(chunk.get(), *received));
    if (!outcome) continue;
    incoming.finished = std::move(*outcome);
    // Reported only for an accepted request with nothing after it, not for a rejection or when
    // further bytes came along.
    if (*incoming.finished && !incoming.reader.bytesBeyondRequest()) connection.requestFullyRead();
  }
}

}  // namespace

asio::awaitable<Result<void>> readHead(Connection& connection, IncomingRequest& incoming) {
  connection.headDeadline();
  Result<void> read = co_await readUntil(connection, incoming, Stage::head);
  // Lifted on success and failure alike, so the caller's work between head and body is not timed.
  connection.noDeadline();
  co_return read;
}

asio::awaitable<Result<HTTPRequest>> readBody(Connection& connection, IncomingRequest& incoming) {
  connection.bodyDeadline();
  Result<void> read = co_await readUntil(connection, incoming, Stage::body);
  connection.noDeadline();
  if (!read) co_return std::move(read).error();
  // In the body stage readUntil succeeds only once finished is set, so the dereference holds. The
  // request is moved out, so incoming.head() must not be relied on afterwards.
  co_return std::move(*incoming.finished);
}

asio::awaitable<Result<HTTPRequest>> readRequest(Connection& connection) {
  IncomingRequest incoming;
  Result<void> head = co_await readHead(connection, incoming);
  if (!head) co_return std::move(head).error();
  Result<HTTPRequest> request = co_await readBody(connection, incoming);
  co_return request;
}

}  // namespace mirelo
