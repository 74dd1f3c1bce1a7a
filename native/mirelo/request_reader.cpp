#include "request_reader.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <boost/asio/error.hpp>

#include "limits.hpp"
#include "unicode.hpp"

namespace mirelo {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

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

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

APIError tooLargeHead() {
  return {431, "The request head is larger than " + std::to_string(kMaxHeadBytes) + " bytes.", "invalid_request_error"};
}

APIError tooLargeBody() {
  return {413, "The request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes.", "invalid_request_error"};
}

APIError negativeLength() { return {400, "Content-Length must not be negative.", "invalid_request_error"}; }

}  // namespace

std::int64_t parseContentLength(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate as a negative number so that the minimum itself fits.
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return 0;
  return -value;
}

HTTPRequest parseHead(std::string_view headBytes) {
  const std::string text = decodeUTF8Lossy(headBytes);
  const auto lines = splitAll(text, "\r\n");
  const auto words = splitAll(lines.front(), " ");

  HTTPRequest request;
  request.method = std::string(words.front());
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view("/");
  request.path = std::string(target.substr(0, target.find('?')));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.insert_or_assign(lowerCased(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
  return request;
}

APIError RequestReader::closedEarly() {
  return {400, "Connection closed before the request was complete.", "invalid_request_error"};
}

std::optional<Result<HTTPRequest>> RequestReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  if (!head_) {
    // The terminator may straddle the previous delivery.
    const std::size_t from = searchedUpTo_ >= 3 ? searchedUpTo_ - 3 : 0;
    const auto found = buffer_.find(kTerminator, from);
    if (found == std::string::npos) {
      searchedUpTo_ = buffer_.size();
      // Any terminator still to come would end beyond the limit.
      if (buffer_.size() >= kMaxHeadBytes) return Result<HTTPRequest>(tooLargeHead());
      return std::nullopt;
    }
    const std::size_t bodyStart = found + kTerminator.size();
    if (bodyStart > kMaxHeadBytes) return Result<HTTPRequest>(tooLargeHead());

    HTTPRequest request = parseHead(std::string_view(buffer_).substr(0, found));
    const std::string* lengthText = request.header("content-length");
    const std::int64_t length = lengthText ? parseContentLength(*lengthText) : 0;
    if (length < 0) return Result<HTTPRequest>(negativeLength());
    if (length > kMaxBodyBytes) return Result<HTTPRequest>(tooLargeBody());
    head_ = Head{std::move(request), bodyStart, static_cast<std::size_t>(length)};
  }
  return finishIfComplete();
}

std::optional<Result<HTTPRequest>> RequestReader::finishIfComplete() {
  if (buffer_.size() - head_->bodyStart < head_->contentLength) return std::nullopt;
  HTTPRequest request = std::move(head_->request);
  request.body = buffer_.substr(head_->bodyStart, head_->contentLength);
  return Result<HTTPRequest>(std::move(request));
}

std::optional<std::size_t> RequestReader::bytesStillExpected() const {
  if (!head_) return std::nullopt;
  const std::size_t have = buffer_.size() - head_->bodyStart;
  return have >= head_->contentLength ? 0 : head_->contentLength - have;
}

asio::awaitable<Result<HTTPRequest>> readRequest(Connection& connection) {
  RequestReader reader;
  std::vector<char> chunk(kHeadReceiveBytes);
  for (;;) {
    // Large bodies come in larger steps, never more than one receive's worth.
    if (const auto expected = reader.bytesStillExpected(); expected && *expected > chunk.size()) {
      chunk.resize(std::min(*expected, kMaxReceiveBytes));
    }
    Result<std::size_t> received = co_await connection.receiveSome(chunk);
    if (!received) {
      const auto* network = received.error().as<NetworkError>();
      if (network != nullptr && network->code == asio::error::eof) co_return RequestReader::closedEarly();
      co_return std::move(received).error();
    }
    auto outcome = reader.feed(std::string_view(chunk.data(), *received));
    if (outcome) co_return std::move(*outcome);
  }
}

}  // namespace mirelo
