// The request reader fed whole, split at every byte position, and byte by byte:
// the outcome never depends on how the bytes arrive.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "limits.hpp"
#include "request_reader.hpp"

namespace mirelo::testing {
namespace {

struct Expected {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct ReaderCase {
  const char* name;
  std::string bytes;
  std::optional<Expected> request;  // nullopt: never completes
};

std::optional<Result<HTTPRequest>> feedInPieces(const std::string& bytes, std::size_t split) {
  RequestReader reader;
  auto first = reader.feed(std::string_view(bytes).substr(0, split));
  if (first || split == bytes.size()) return first;
  return reader.feed(std::string_view(bytes).substr(split));
}

std::optional<Result<HTTPRequest>> feedByteByByte(const std::string& bytes) {
  RequestReader reader;
  for (char c : bytes) {
    if (auto outcome = reader.feed(std::string_view(&c, 1))) return outcome;
  }
  return std::nullopt;
}

void expectSame(const std::optional<Result<HTTPRequest>>& outcome, const std::optional<Expected>& expected,
                const std::string& how) {
  SCOPED_TRACE(how);
  if (!expected) {
    EXPECT_FALSE(outcome.has_value());
    return;
  }
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error().description();
  const HTTPRequest& request = outcome->value();
  EXPECT_EQ(request.method, expected->method);
  EXPECT_EQ(request.path, expected->path);
  const std::map<std::string, std::string> headers(request.headers.begin(), request.headers.end());
  EXPECT_EQ(headers, expected->headers);
  EXPECT_EQ(request.body, expected->body);
}

TEST(RequestReader, FramingDoesNotDependOnHowBytesArrive) {
  const ReaderCase cases[] = {
      {"query is cut from the path", "GET /v1/models?limit=5 HTTP/1.1\r\nHost: x\r\n\r\n",
       Expected{"GET", "/v1/models", {{"host", "x"}}, ""}},
      {"single word request line", "GET\r\n\r\n", Expected{"GET", "/", {}, ""}},
      {"empty request line", "\r\n\r\n", Expected{"", "/", {}, ""}},
      {"two spaces give an empty target", "GET  /x HTTP/1.1\r\n\r\n", Expected{"GET", "", {}, ""}},
      {"body cut at Content-Length", "POST /a HTTP/1.1\r\nContent-Length: 12\r\n\r\n0123456789abcdefghij",
       Expected{"POST", "/a", {{"content-length", "12"}}, "0123456789ab"}},
      {"Content-Length of letters", "POST /a HTTP/1.1\r\nContent-Length: twelve\r\n\r\nbody",
       Expected{"POST", "/a", {{"content-length", "twelve"}}, ""}},
      {"no Content-Length", "POST /a HTTP/1.1\r\n\r\nbody", Expected{"POST", "/a", {}, ""}},
      {"space before the colon is part of the name", "POST /a HTTP/1.1\r\nContent-Length : 4\r\n\r\nbody",
       Expected{"POST", "/a", {{"content-length ", "4"}}, ""}},
      {"signed and padded Content-Length", "POST /a HTTP/1.1\r\nContent-Length: \t+4 \r\n\r\nbodyXX",
       Expected{"POST", "/a", {{"content-length", "+4"}}, "body"}},
      {"names lower-cased, values trimmed, last repeat wins",
       "GET / HTTP/1.1\r\nAUTHORIZATION:  Bearer a \t\r\nAuthorization: Bearer b\r\nX-\xC3\x89t\xC3\xA9: 1\r\n\r\n",
       Expected{"GET", "/", {{"authorization", "Bearer b"}, {"x-\xC3\xA9t\xC3\xA9", "1"}}, ""}},
      {"line without a colon is skipped", "GET / HTTP/1.1\r\nnot a header\r\nA:b:c\r\n\r\n",
       Expected{"GET", "/", {{"a", "b:c"}}, ""}},
      {"terminator inside the body", "POST /a HTTP/1.1\r\nContent-Length: 8\r\n\r\n\r\n\r\nX: y",
       Expected{"POST", "/a", {{"content-length", "8"}}, "\r\n\r\nX: y"}},
      {"invalid UTF-8 in the head becomes U+FFFD", "GET /\xFF\xC3 HTTP/1.1\r\nX: \xE2\x82\r\n\r\n",
       Expected{"GET", "/\xEF\xBF\xBD\xEF\xBF\xBD", {{"x", "\xEF\xBF\xBD"}}, ""}},
      {"a bare line feed does not end a line", "GET /a HTTP/1.1\nX: 1\r\n\r\n",
       Expected{"GET", "/a", {}, ""}},
      {"bare line feeds never end the head", "GET /health HTTP/1.1\nHost: x\n\n", std::nullopt},
      {"body still short", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd", std::nullopt},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectSame(feedByteByByte(c.bytes), c.request, "byte by byte");
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      expectSame(feedInPieces(c.bytes, split), c.request, "split at " + std::to_string(split));
    }
  }
}

TEST(RequestReader, RefusesWhatItWillNotHold) {
  const std::string bigHead = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n";
  const std::string headAtLimit =
      "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 23, 'a') + "\r\n\r\n";  // exactly the limit
  const std::string headOverLimit = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 22, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: accepted (complete or waiting for the body)
  } cases[] = {
      {"head far over the limit", bigHead, 431},
      {"head at the limit", headAtLimit, 0},
      {"head one byte over", headOverLimit, 431},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"minus zero is zero", "POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", 0},
      {"body at the limit", "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes) + "\r\n\r\n", 0},
      {"body over the limit",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n", 413},
  };
  ASSERT_EQ(headAtLimit.size(), kMaxHeadBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader;
    const auto outcome = reader.feed(c.bytes);
    if (c.status == 0) {
      EXPECT_TRUE(!outcome || outcome->ok());
      continue;
    }
    ASSERT_TRUE(outcome && !outcome->ok());
    const auto* error = outcome->error().as<APIError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->status, c.status);
    EXPECT_EQ(error->type, "invalid_request_error");
  }
}

TEST(RequestReader, ContentLengthReading) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"1a", 0},
      {" 1", 0},
      {"+", 0},
      {"+-1", 0},
      {"1.0", 0},
      {"\xD9\xA1", 0},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parseContentLength(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace mirelo::testing
