// The request reader fed whole, split at every byte position, and byte by byte:
// the outcome never depends on how the bytes arrive.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "limits.hpp"
#include "request_reader.hpp"

namespace mirelo::testing {
namespace {

// Feeds raw request bytes to RequestReader and compares what comes back with expected requests or
// errors. While more bytes are needed, feed returns an empty optional; once the matter is decided,
// it returns a Result with either the request or an error. The framing table goes through both
// feeding helpers into expectSame, while the other tests mostly feed a text whole and look at
// limits, refusals, leftover bytes and header values. Each run builds its own reader, since a
// reader carries state from one feed to the next.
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

// split must lie between 0 and bytes.size(), as substr throws past the end. A first piece that
// settles the request is the last one fed, so the rest never reaches the reader. At split == size
// the first answer stands even when it is empty.
std::optional<Result<HTTPRequest>> feedInPieces(const std::string& bytes, std::size_t split) {
  RequestReader reader;
  auto first = reader.feed(std::string_view(bytes).substr(0, split));
  if (first || split == bytes.size()) return first;
  return reader.feed(std::string_view(bytes).substr(split));
}

// Stops at the first byte that brings an outcome. With Content-Length 12 and the body
// 0123456789abcdefghij that byte is the b, and the eight bytes from c to j are never offered.
std::optional<Result<HTTPRequest>> feedByteByByte(const std::string& bytes) {
  RequestReader reader;
  for (char c : bytes) {
    // The view covers only the loop variable, which is gone on the next pass, so the reader must
    // hold its own copy of whatever it needs later.
    if (auto outcome = reader.feed(std::string_view(&c, 1))) return outcome;
  }
  return std::nullopt;
}

// A missing expectation demands that the reader is still waiting, so an error fails it as much as
// a finished request does. The ASSERTs return from this function alone, and the caller goes on
// with its next split.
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

// A case of n bytes runs n + 2 times: once byte by byte and once for each split from 0 to n. The
// seven bytes of GET, CR LF, CR LF thus make nine runs with one expectation.
TEST(RequestReader, FramingDoesNotDependOnHowBytesArrive) {
  // Some rows traced: a Content-Length of tab, +4, space is trimmed to +4 and read as 4, so bodyXX
  // gives body. One made of letters counts as 0 and completes the request with an empty body. In
  // the chunked row with extensions, 00A announces ten bytes and the next line one, which makes
  // 0123456789!, and the trailer fields stay out of the headers.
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
      {"chunked body decoded",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
       Expected{"POST", "/a", {{"transfer-encoding", "chunked"}}, "{\"a\":1}"}},
      {"chunked: upper-case hex, leading zeros, extensions, trailer fields, bytes after it",
       "POST /a HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n00A;name=\"v\"\r\n0123456789\r\n"
       "1 ; x\r\n!\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\nGET / HTTP/1.1\r\n",
       Expected{"POST", "/a", {{"transfer-encoding", "Chunked"}}, "0123456789!"}},
      {"chunked: CR LF inside a chunk is data",
       "POST /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n",
       Expected{"POST", "/a", {{"transfer-encoding", "chunked"}}, "\r\n\r\n"}},
      {"chunked: empty body", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Expected{"POST", "/a", {{"transfer-encoding", "chunked"}}, ""}},
      {"chunked: last chunk without the empty line is not complete",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n", std::nullopt},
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
  // The fixed parts take 23 bytes: 16 for the request line with its CR LF, 3 for the header name,
  // colon and space, 4 for the closing CR LF CR LF. The limit thus counts the terminator too, and
  // any change to these parts must change the 23.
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
      // An empty outcome counts as accepted because the row with a body at the limit sends its
      // head alone and leaves the reader waiting.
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

// Refusals of framing and chunked bodies, whole and split at every byte: the
// same status whenever the deciding byte arrives.
TEST(RequestReader, RefusesFramingsAndMalformedChunks) {
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Writes lower-case digits with no prefix, so 16777217 becomes 1000001. A 64-bit size needs at
  // most 16 digits and the NUL, which fits the buffer.
  auto hex = [](std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  // No chunked row carries a finished body, so the refusal must come from the bytes at hand. In
  // the last row a full 16 MiB chunk passes, and the next size line, 1, is enough to refuse a
  // total of 16777217. Twenty f digits are 80 bits and must end in 413, not wrap to a small size.
  const struct {
    const char* name;
    std::string bytes;
    int status;
    const char* message;  // a part of it
  } cases[] = {
      {"Content-Length beside Transfer-Encoding",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "both Content-Length"},
      {"Transfer-Encoding beside Content-Length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400, "both Content-Length"},
      {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "must be chunked"},
      {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400, "must be chunked"},
      {"two lines, gzip then chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "must be chunked"},
      {"empty coding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", 400, "must be chunked"},
      {"no size", chunked + "\r\n", 400, "has no size"},
      {"not hexadecimal", chunked + "1g\r\n", 400, "not a hexadecimal number"},
      {"a sign", chunked + "+1\r\n", 400, "not a hexadecimal number"},
      {"bare line feed after the size", chunked + "1\nx", 400, "bare line feed"},
      {"data not followed by CR LF", chunked + "1\r\nxy", 400, "not followed by CR LF"},
      {"chunk-size line over its bound", chunked + std::string(kMaxChunkLineBytes + 1, '0'), 400,
       "chunk-size line is longer"},
      {"an extension over the bound", chunked + "1;" + std::string(kMaxChunkLineBytes, 'e'), 400,
       "chunk-size line is longer"},
      {"trailer over its bound", chunked + "0\r\nX: " + std::string(kMaxTrailerBytes, 't'), 400,
       "trailer section is longer"},
      {"bare line feed in the trailer", chunked + "0\r\nX: 1\n", 400, "bare line feed"},
      {"one chunk over 16 MiB", chunked + hex(static_cast<std::size_t>(kMaxBodyBytes) + 1) + "\r\n", 413,
       "larger than 16777216"},
      {"a size past 64 bits", chunked + std::string(20, 'f') + "\r\n", 413, "larger than 16777216"},
      {"chunks that add up to more than 16 MiB",
       chunked + hex(static_cast<std::size_t>(kMaxBodyBytes)) + "\r\n" + std::string(kMaxBodyBytes, 'b') + "\r\n1\r\n",
       413, "larger than 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool small = c.bytes.size() < 1024;
    // Trying every split costs about the square of the length, so texts of 1024 bytes or more
    // start at the last split and are fed once, whole.
    for (std::size_t split = small ? 0 : c.bytes.size(); split <= c.bytes.size(); ++split) {
      const auto outcome = feedInPieces(c.bytes, split);
      ASSERT_TRUE(outcome && !outcome->ok()) << "split at " << split;
      const auto* error = outcome->error().as<APIError>();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->status, c.status);
      EXPECT_EQ(error->type, "invalid_request_error");
      EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
    }
  }
}

TEST(RequestReader, AChunkedBodyOfExactly16MiBIsRead) {
  std::string bytes = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1024 * 1024, 'c');
  // 100000 in hexadecimal is 1048576, so sixteen chunks decode to 16777216 bytes. Their size lines
  // and line ends add 160 bytes on the wire that must not count toward the limit.
  for (int i = 0; i < 16; ++i) bytes += "100000\r\n" + piece + "\r\n";
  bytes += "0\r\n\r\n";
  RequestReader reader;
  const auto outcome = reader.feed(bytes);
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(outcome->value().body.size(), static_cast<std::size_t>(kMaxBodyBytes));
}

// bytesBeyondRequest is asked only after feed has brought an outcome. What lies beyond depends on
// the framing: with Content-Length 2 the x after {} does, and after a GET head even a stray CR LF
// does.
TEST(RequestReader, KnowsWhetherBytesFollowedTheRequest) {
  const struct {
    std::string bytes;
    bool beyond;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}x", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nx", true},
  };
  for (const auto& c : cases) {
    RequestReader reader;
    ASSERT_TRUE(reader.feed(c.bytes).has_value());
    EXPECT_EQ(reader.bytesBeyondRequest(), c.beyond) << c.bytes;
  }
}

// A header value can be read in two forms: header gives repaired text, where the byte FF has
// become U+FFFD, and headerAsSent gives the received bytes. Both have lost the trailing space.
TEST(RequestReader, KeepsTheBytesOfValuesThatAreNotUTF8) {
  RequestReader reader;
  const auto outcome = reader.feed("GET / HTTP/1.1\r\nAuthorization: Bearer tok\xff \r\nX: plain\r\n\r\n");
  ASSERT_TRUE(outcome && outcome->ok());
  const HTTPRequest& request = outcome->value();
  EXPECT_EQ(*request.header("authorization"), "Bearer tok\xEF\xBF\xBD");
  EXPECT_EQ(*request.headerAsSent("authorization"), "Bearer tok\xff");
  EXPECT_EQ(*request.headerAsSent("x"), "plain");
  EXPECT_EQ(request.headerAsSent("y"), nullptr);
}

// The whole text must be at most one sign and then ASCII digits that fit 64 signed bits. Anything
// else gives 0, the same as a real 0, with no clamping to the nearest bound. Negative numbers come
// back as they are, which lets the reader refuse -1 with 400. A leading space also gives 0, so a
// value has to be trimmed beforehand.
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
