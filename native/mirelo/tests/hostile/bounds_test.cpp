// Requests at and over the bounds, deeply nested bodies and invalid UTF-8
// wherever text is read: each gets its envelope (or its answer), never a
// crash, and the server keeps serving.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostile_client.hpp"
#include "hostile_server.hpp"
#include "json.hpp"
#include "scripts.hpp"

namespace mirelo::testing {
namespace {

// Each test starts one HostileServer and runs a table of requests against it in order. The helpers
// build the request bytes, answerTo sends them over a connection of their own and picks status,
// error type and message out of the reply, and the test compares these with the row. Since the
// rows of a test share the server, damage done by one can show in a later one; a last health
// request checks that it still answers.
constexpr std::size_t kMiB = 1024 * 1024;

// Both strings also stay empty for a reply that is not JSON, such as an event stream, so a broken
// error envelope shows up as a missing type.
struct Answer {
  int status = 0;
  std::string type;     // the envelope's, empty for a success
  std::string message;  // the envelope's
};

// halfClose: the end of input ends a request cut short; a request that makes
// the model generate must not have it, since it tells the server the client left.
Answer answerTo(unsigned short port, const std::string& request, bool halfClose = true) {
  HostileClient client(port);
  // A send cut short by the server answering early is part of the case.
  client.send(request);
  // A request that announces 16777216 bytes and sends two could otherwise leave the server waiting
  // for the rest; the end of input is what brings the closed-early answer.
  if (halfClose) client.shutdownWrite();
  const std::string response = client.readToEnd();
  Answer answer;
  answer.status = statusOf(response);
  const JSON body = JSON::parse(bodyOf(response), nullptr, false);
  if (body.is_object() && body.contains("error")) {
    answer.type = body["error"].value("type", "");
    answer.message = body["error"].value("message", "");
  }
  return answer;
}

struct BoundCase {
  const char* name;
  std::string request;
  int status;
  const char* type;     // nullptr: a success
  const char* message;  // a prefix; nullptr: not checked
};

void expectAnswer(unsigned short port, const BoundCase& c) {
  SCOPED_TRACE(c.name);
  // Derived from what the row expects: a POST with status 200 keeps its sending side open, while
  // refused POSTs and the GETs are half-closed. A wrong expected status therefore also changes how
  // the request is sent.
  const bool generates = c.status == 200 && c.request.starts_with("POST");
  const Answer answer = answerTo(port, c.request, !generates);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.type, c.type ? c.type : "");
  if (c.message) {
    EXPECT_TRUE(answer.message.starts_with(c.message)) << answer.message;
  }
}

// A complete header line with its CR LF, since the helpers put the next header straight after it.
const std::string kAuth = authorization(HostileServer::token());

std::string withContentLength(std::string_view value, std::string_view body) {
  return "POST /v1/chat/completions HTTP/1.1\r\n" + kAuth + "Content-Length: " + std::string(value) + "\r\n\r\n" +
         std::string(body);
}

// A valid chat body padded with trailing whitespace to exactly `size` bytes.
std::string paddedChat(std::size_t size) {
  std::string body = chatBody("hello", false);
  // Spaces after the closing brace keep the JSON valid. resize would cut a body longer than size,
  // so size must be at least the body's own length.
  body.resize(size, ' ');
  return body;
}

std::string chunkedHead() {
  return "POST /v1/chat/completions HTTP/1.1\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n";
}

// The pieces as chunks of a chat request; `badLine`, when given, replaces
// the first chunk-size line.
std::string chunkedChat(const std::vector<std::string>& pieces, const std::string& badLine = "") {
  std::string bytes = chunkedHead();
  for (const std::string& piece : pieces) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    // The address test finds the first piece, which works only because the loop takes references
    // into the vector. badLine replaces the whole size line, line end included, so it must bring
    // its own. Pieces must not be empty: an empty one would write a size of 0, which marks the
    // last chunk and ends the body early.
    bytes += (badLine.empty() || &piece != &pieces.front() ? std::string(size) : badLine) + piece + "\r\n";
  }
  return bytes + "0\r\n\r\n";
}

std::vector<std::string> oneByteChunks(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

std::vector<std::string> megabytePieces(const std::string& text) {
  std::vector<std::string> pieces;
  // substr stops at the end of the text, so 16 MiB + 1 gives sixteen full pieces and one of a
  // single byte, and only the seventeenth size line takes the total over the limit. No empty piece
  // arises, which chunkedChat relies on.
  for (std::size_t at = 0; at < text.size(); at += kMiB) pieces.push_back(text.substr(at, kMiB));
  return pieces;
}

// A health request whose head, terminator included, is exactly `size` bytes.
std::string headOfSize(std::size_t size) {
  const std::string start = "GET /health HTTP/1.1\r\n" + kAuth + "X-Pad: ";
  // The 4 is the closing CR LF CR LF. size must be at least start.size() + 4, or the unsigned
  // subtraction wraps to a huge count.
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

const char* kClosedEarly = "Connection closed before the request was complete.";
const char* kNotJSON = "The request body is not valid JSON: ";

TEST(MireloHostile, RequestsAtAndOverTheBounds) {
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  // The 400 messages tell whether the body was read. An unreadable Content-Length counts as 0, so
  // {} is ignored and the empty body is not JSON; +2 reads {} as valid JSON and fails only at the
  // missing messages. The largest 64-bit number is refused from the head alone, with no body sent.
  const BoundCase cases[] = {
      {"body of exactly 16 MiB", chatRequest(paddedChat(16 * kMiB), kAuth), 200, nullptr, nullptr},
      {"body of 16 MiB + 1, sent in full", chatRequest(paddedChat(16 * kMiB + 1), kAuth), 413,
       "invalid_request_error", "The request body is larger than 16777216 bytes."},
      {"head of exactly 64 KiB", headOfSize(64 * 1024), 200, nullptr, nullptr},
      {"head of 64 KiB + 1", headOfSize(64 * 1024 + 1), 431, "invalid_request_error",
       "The request head is larger than 65536 bytes."},
      {"head that never ends", "GET /health HTTP/1.1\r\nX-Pad: " + std::string(200 * 1024, 'p'), 431,
       "invalid_request_error", nullptr},
      {"Content-Length of the largest 64-bit number", withContentLength("9223372036854775807", ""), 413,
       "invalid_request_error", nullptr},
      {"Content-Length past 64 bits counts as none", withContentLength("99999999999999999999", "{}"), 400,
       "invalid_request_error", kNotJSON},
      {"Content-Length of the smallest 64-bit number", withContentLength("-9223372036854775808", ""), 400,
       "invalid_request_error", "Content-Length must not be negative."},
      {"Content-Length in hexadecimal counts as none", withContentLength("0x10", "{}"), 400, "invalid_request_error",
       kNotJSON},
      {"Content-Length with an exponent counts as none", withContentLength("1e3", "{}"), 400, "invalid_request_error",
       kNotJSON},
      {"Content-Length in full-width digits counts as none", withContentLength("\uff12", "{}"), 400,
       "invalid_request_error", kNotJSON},
      {"Content-Length with a plus sign", withContentLength("+2", "{}"), 400, "invalid_request_error",
       "\"messages\" must be a non-empty array."},
      {"Content-Length larger than what is sent", withContentLength("16777216", "{}"), 400,
       "invalid_request_error", kClosedEarly},
      {"chunked body", chunkedChat({chatBody("hello", false)}), 200, nullptr, nullptr},
      {"chunked body in one-byte chunks", chunkedChat(oneByteChunks(chatBody("hello", true))), 200, nullptr,
       nullptr},
      {"chunked body of exactly 16 MiB", chunkedChat(megabytePieces(paddedChat(16 * kMiB))), 200, nullptr, nullptr},
      {"chunked body of 16 MiB + 1", chunkedChat(megabytePieces(paddedChat(16 * kMiB + 1))), 413,
       "invalid_request_error", "The request body is larger than 16777216 bytes."},
      {"chunked body with a bad chunk line", chunkedChat({"{}"}, "2;\n"), 400, "invalid_request_error",
       "The chunked body is malformed: "},
      {"chunked body cut short", chunkedHead() + "10\r\n{}", 400, "invalid_request_error", kClosedEarly},
      {"chunked beside Content-Length",
       "POST /v1/chat/completions HTTP/1.1\r\n" + kAuth + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       400, "invalid_request_error", "A request must not carry both Content-Length and Transfer-Encoding."},
      {"a coding other than chunked",
       "POST /v1/chat/completions HTTP/1.1\r\n" + kAuth + "Transfer-Encoding: gzip\r\n\r\n{}", 400,
       "invalid_request_error", "Transfer-Encoding must be chunked"},
  };
  for (const auto& c : cases) expectAnswer(server.port(), c);
  ASSERT_TRUE(server.alive()) << server.stderrText();
  EXPECT_EQ(answerTo(server.port(), healthRequest(kAuth)).status, 200);
}

// {"model": ..., "messages": [...], "extra": [[...]]} nested `depth` deep in all.
std::string nestedChat(std::size_t depth) {
  const std::size_t arrays = depth - 1;  // the outer object is one level
  // nestedChat(256) puts 255 arrays inside the request object, which is just allowed; 257 adds one
  // more and is refused. depth must be at least 1, as 0 would wrap.
  return chatBody("hello", false, R"(,"extra":)" + std::string(arrays, '[') + std::string(arrays, ']'));
}

// An object schema whose one required property is the same again, `levels`
// times: two levels of JSON each.
std::string nestedSchema(int levels) {
  std::string schema = R"({"type":"string"})";
  for (int i = 0; i < levels; ++i) {
    schema = R"({"type":"object","required":["a"],"properties":{"a":)" + schema + "}}";
  }
  return schema;
}

// What fits under the body's depth limit beside the request's own levels.
constexpr int kSchemaLevels = 124;

// The limit counts levels of JSON, so 124 schema levels come to 2 x 124 + 1 = 249, the one being
// the innermost string schema. In a tool they lie under four more levels, which makes 253, and in
// a response format under three, which makes 252; both stay below 256.
TEST(MireloHostile, DeeplyNestedBodies) {
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"255 deep", nestedChat(255), true},
      {"256 deep", nestedChat(256), true},
      {"257 deep", nestedChat(257), false},
      {"100,000 deep", nestedChat(100000), false},
      {"100,000 open arrays, never closed", std::string(100000, '['), false},
      {"100,000 open objects, never closed", [] {
         std::string text;
         for (int i = 0; i < 100000; ++i) text += R"({"a":)";
         return text;
       }(), false},
      {"a tool's parameters nested to the limit",
       chatBody("hello", false, R"(,"tools":[{"type":"function","function":{"name":"t","parameters":)" +
                                    nestedSchema(kSchemaLevels) + "}}]"),
       true},
      {"a response schema nested to the limit",
       chatBody("hello", false, R"(,"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":)" +
                                    nestedSchema(kSchemaLevels) + "}}"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = answerTo(server.port(), chatRequest(c.body, kAuth), !c.accepted);
    if (c.accepted) {
      EXPECT_EQ(answer.status, 200) << answer.message;
    } else {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.type, "invalid_request_error");
      // The never-closed texts must fail on their depth and not on their missing ends, so the
      // depth has to be noticed before the end of the text is reached.
      EXPECT_EQ(answer.message, "JSON text is nested deeper than 256 levels.");
    }
  }
  ASSERT_TRUE(server.alive()) << server.stderrText();
  EXPECT_EQ(answerTo(server.port(), healthRequest(kAuth)).status, 200);
}

// Starts with a comma so that it can follow other members of the body. Name and parameters are
// pasted in with no escaping, so their bytes go out just as the row gives them.
std::string toolsWith(std::string_view name, std::string_view parameters) {
  return R"(,"tools":[{"type":"function","function":{"name":")" + std::string(name) + R"(","parameters":)" +
         std::string(parameters) + "}}]";
}

// What a byte that is not UTF-8 does depends on where it stands. In the head it does not stop the
// request: the method G, FF, T is looked up as G, U+FFFD, T and gets 404 with that name in the
// message, and an odd header still gets 200. Inside a string of the body it makes the JSON invalid
// and gives 400.
TEST(MireloHostile, InvalidUTF8WhereverTextIsRead) {
  HostileServer server(abuseScript());
  ASSERT_TRUE(server.started()) << server.stderrText();
  const std::string badToken = "Authorization: Bearer h0stile-t\xf6ken\r\n";  // Latin-1, not UTF-8
  const std::string invalidBody = "invalid_request_error";
  const std::string schema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  // A hexadecimal escape takes in all the hexadecimal digits after it, so \xc3 and alth must stay
  // two literals: joined, the a would become part of the escape.
  const BoundCase cases[] = {
      {"method", "G\xff" "T /health HTTP/1.1\r\n" + kAuth + "\r\n", 404, "not_found_error",
       "No route for G\xef\xbf\xbdT /health."},
      {"path", "GET /he\xc3" "alth HTTP/1.1\r\n" + kAuth + "\r\n", 404, "not_found_error", "No route for GET /he"},
      {"protocol word", "GET /health HTTP/\xc0\xaf\r\n" + kAuth + "\r\n", 200, nullptr, nullptr},
      {"header name", requestWith("GET", "/health", kAuth + "X-\xff\xfe: 1\r\n", ""), 200, nullptr, nullptr},
      {"header value", requestWith("GET", "/health", kAuth + "X-Thing: \xed\xa0\x80\r\n", ""), 200, nullptr,
       nullptr},
      {"the token", healthRequest(badToken), 401, "authentication_error", "Missing or wrong token."},
      {"the Authorization name", healthRequest("Authorizati\xff" "n: Bearer h0stile-t\xc3\xb6ken\r\n"), 401,
       "authentication_error", nullptr},
      {"a body string", chatRequest(chatBody("hello", false, ",\"user\":\"\xff\""), kAuth), 400, "invalid_request_error",
       kNotJSON},
      {"message content", chatRequest(R"({"messages":[{"role":"user","content":"caf)" "\xc3" R"("}]})", kAuth),
       400, "invalid_request_error", kNotJSON},
      {"message content, streamed",
       chatRequest(R"({"stream":true,"messages":[{"role":"user","content":"\xf0\x9f"}]})", kAuth), 400,
       "invalid_request_error", kNotJSON},
      {"a role", chatRequest(R"({"messages":[{"role":"us)" "\xe0\x80" R"(er","content":"x"}]})", kAuth), 400,
       "invalid_request_error", kNotJSON},
      {"a tool name", chatRequest(chatBody("tool", false, toolsWith("look\xffup", schema)), kAuth), 400,
       "invalid_request_error", kNotJSON},
      {"a tool schema",
       chatRequest(chatBody("tool", false, toolsWith("lookup", R"({"type":"object","properties":{"\xfe":{}}})")),
                   kAuth),
       400, "invalid_request_error", kNotJSON},
      {"a lone surrogate escape", chatRequest(R"({"messages":[{"role":"user","content":"\ud800"}]})", kAuth), 400,
       "invalid_request_error", kNotJSON},
      // Valid, if odd, text is served.
      {"NUL, U+FFFF and a leading combining mark in content",
       chatRequest(R"({"messages":[{"role":"user","content":"\u0000\uffff\u0301abc"}]})", kAuth), 200, nullptr,
       nullptr},
      {"the same, streamed",
       chatRequest(R"({"stream":true,"messages":[{"role":"user","content":"\u0000\uffff\u0301abc"}]})", kAuth),
       200, nullptr, nullptr},
      {"odd but valid tool name and property",
       chatRequest(chatBody("t\u00e9l\u00e9 please", false,
                            toolsWith("t\u00e9l\u00e9", R"({"type":"object","properties":{"\u0000\u0301":{"type":"string"}}})")),
                   kAuth),
       200, nullptr, nullptr},
  };
  for (const auto& c : cases) expectAnswer(server.port(), c);
  ASSERT_TRUE(server.alive()) << server.stderrText();
  EXPECT_EQ(answerTo(server.port(), healthRequest(kAuth)).status, 200);
  // Stricter than the other tests here: after all these rows the server must have written nothing
  // to its error output.
  EXPECT_EQ(server.stderrText(), "");
}

}  // namespace
}  // namespace mirelo::testing
