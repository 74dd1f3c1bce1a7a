// The real Mirelo binary with model scripts, spoken to over loopback.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "id_shape.hpp"
#include "json.hpp"
#include "mirelo_process.hpp"

namespace mirelo::testing {
namespace {


// The fixture hands this value to the process as MIRELO_TOKEN and post() sends it as the bearer
// token, so both sides stay in step through one constant.
constexpr const char* kToken = "engine-token";

const char* kScript = R"({
  "replies": [
    {"match": "grow", "snapshots": ["A", "A", "AB"]},
    {"match": "rewrite", "snapshots": ["Hello world", "Hello there"]},
    {"match": "mark", "snapshots": ["cafe", "cafe\u0301"]},
    {"match": "lines", "text": "one\ntwo\r\nthree"},
    {"match": "weather", "text": "Let me check.", "toolCalls": [
      {"name": "get_weather", "arguments": {"city": "Paris"}},
      {"name": "get_time", "arguments": {"zone": "CET"}}]},
    {"match": "guard", "text": "So far", "error": "guardrailViolation"},
    {"match": "broken", "error": "the model fell over"},
    {"match": "structured", "content": {"name": "Ada", "age": 36}},
    {"text": "Hi there, how are you?"}
  ]
})";

// A reply that parse() can't split keeps status 0 and empty strings, so a test fails on its own
// expectations rather than on an exception.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

Response parse(const std::string& raw) {
  Response response;
  const auto end = raw.find("\r\n\r\n");
  // Twelve bytes is the length of "HTTP/1.1 200", which the status lookup at offset 9 needs.
  if (end == std::string::npos || raw.size() < 12) return response;
  // The blank line stays with the head, so a test can compare the complete head byte for byte.
  response.head = raw.substr(0, end + 4);
  response.body = raw.substr(end + 4);
  response.status = std::stoi(raw.substr(9, 3));
  return response;
}

// The data payloads of an event stream, in order; fails the test on framing
// other than "data: " + payload + LF LF.
std::vector<std::string> events(const std::string& body) {
  std::vector<std::string> payloads;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto end = body.find("\n\n", pos);
    // Both checks are needed: an unterminated last event has no LF LF, and a stray line between
    // events does not start with "data: ".
    if (end == std::string::npos || body.compare(pos, 6, "data: ") != 0) {
      // ADD_FAILURE records the failure without leaving the function, which must return a value;
      // the payloads read so far still go to the caller.
      ADD_FAILURE() << "bad framing at " << pos << ": " << body.substr(pos);
      break;
    }
    // Six is the length of "data: ". For "data: [DONE]\n\n", end is 12, the payload is the 6 bytes
    // from offset 6, and pos becomes 14, the size of the body, which ends the loop.
    std::string payload = body.substr(pos + 6, end - pos - 6);
    // A double line feed has already been taken as the end of the event, so this catches a single
    // unescaped one inside the payload.
    EXPECT_EQ(payload.find('\n'), std::string::npos);
    payloads.push_back(std::move(payload));
    pos = end + 2;
  }
  return payloads;
}

// Runs one server process per test: googletest builds a new fixture for each TEST_F, so no test
// sees a process another one used. SetUp() starts it with the common script; a test that needs a
// different model state calls start() again, and post() then talks to the new port.
class ChatEndToEnd : public ::testing::Test {
 protected:
  // Returns nothing because ASSERT_TRUE only works in a void function; the port goes out through
  // port_ instead. When the assertion fails inside SetUp(), googletest skips the test body.
  void start(const std::string& script) {
    // In the POSIX rules LC_ALL outranks LC_NUMERIC and LANG, so the locale the environment asks
    // for is C.
    process_.emplace(std::map<std::string, std::optional<std::string>>{
        {"MIRELO_TOKEN", kToken},
        {"MIRELO_MODEL_SCRIPT", dir_.write("script.json", script)},
        {"LC_ALL", "C"},
        {"LC_NUMERIC", std::nullopt},
        {"LANG", std::nullopt}});
    const auto port = process_->waitForPort();
    // The process's error output is the message here, since a server that never reports a port may
    // have said why there.
    ASSERT_TRUE(port.has_value()) << process_->stderrText();
    port_ = *port;
  }
  void SetUp() override { start(kScript); }

  // Writes the request by hand so that a test controls each byte. extraHeaders is spliced between
  // two header lines, so each header in it must end with CR LF. Content-Length counts the bytes of
  // the body, and an empty body is sent with length 0.
  Response post(const std::string& body, const std::string& extraHeaders = "") {
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                std::string(kToken) + "\r\n" + extraHeaders +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return parse(testing::exchangeKeepingOpen(port_, request));
  }

  // Builds a request body with one user message. The prompt is escaped by the JSON writer, but
  // rest is pasted in as it is before the closing brace, so it must be empty or begin with a
  // comma, such as ,"stream":true. A key that repeats one already written, such as "model",
  // replaces it as far as the server is concerned; the unknown model case below relies on that.
  static std::string chat(const std::string& prompt, const std::string& rest = "") {
    return R"({"model":"apple-on-device","messages":[{"role":"user","content":)" + JSON(prompt).dump() + "}]" +
           rest + "}";
  }

  // Declared before process_ because members are destroyed in reverse order: the process object
  // goes first, then the directory holding its script.
  TempDir dir_;
  std::optional<MireloProcess> process_;
  unsigned short port_ = 0;
};


// Checks the chunk envelope and returns its delta and finish reason.
std::pair<JSON, JSON> chunkParts(const std::string& payload, const JSON& first) {
  const JSON chunk = JSON::parse(payload);
  // The five keys are id, object, created, model and choices; a sixth would fail here.
  EXPECT_EQ(chunk.size(), 5u) << payload;
  EXPECT_EQ(chunk["object"], "chat.completion.chunk");
  EXPECT_EQ(chunk["model"], "apple-on-device");
  // All chunks of one reply must share id and created. For the role chunk, first is that same
  // payload, so there these two lines prove nothing and the shape of the id is checked separately.
  EXPECT_EQ(chunk["id"], first["id"]);
  EXPECT_EQ(chunk["created"], first["created"]);
  const JSON& choice = chunk["choices"].at(0);
  // index, delta and finish_reason, the last one present even when it is null.
  EXPECT_EQ(choice.size(), 3u);
  EXPECT_EQ(choice["index"], 0);
  return {choice["delta"], choice["finish_reason"]};
}

struct StreamCase {
  const char* prompt;
  std::vector<std::string> contents;  // content deltas in order
  // The JSON type selects the check: a string is the finish_reason of a closing chunk, an object
  // is the content of an error event.
  JSON tail;                          // what follows the contents: a final reason or an error object
};

TEST_F(ChatEndToEnd, StreamedReplies) {
  const std::string rewrite =
      "Apple's on-device model rewrote text it had already streamed; the reply can't be streamed reliably.";
  // Text replies arrive in pieces that begin with their white space, hence " there," and "\ntwo".
  // "rewrite" stops after its first snapshot because "Hello there" does not extend "Hello world".
  // "mark" stops too, although its bytes only grow: the accent changes the "e" already sent. In
  // "guard" the text sent before the failure stands and the error follows it. "broken" fails
  // before any text.
  const StreamCase cases[] = {
      {"hello", {"Hi", " there,", " how", " are", " you?"}, "stop"},
      {"grow", {"A", "B"}, "stop"},
      {"rewrite", {"Hello world"}, JSON{{"message", rewrite}, {"type", "server_error"}}},
      {"mark", {"cafe"}, JSON{{"message", rewrite}, {"type", "server_error"}}},
      {"lines", {"one", "\ntwo", "\r\nthree"}, "stop"},
      {"guard", {"So", " far"},
       JSON{{"message", "Apple's safety guardrails blocked this request."}, {"type", "content_filter"}}},
      {"broken", {},
       JSON{{"message", "Apple's on-device model failed: the model fell over"}, {"type", "server_error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const Response response = post(chat(c.prompt, R"(,"stream":true)"));
    EXPECT_EQ(response.head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Connection: close\r\n\r\n");
    const auto payloads = events(response.body);
    // Role, tail and end marker are the least a stream can hold, as in "broken". The check is
    // fatal because payloads[0] is read next.
    ASSERT_GE(payloads.size(), 3u);
    const JSON first = JSON::parse(payloads[0]);
    EXPECT_TRUE(hasIdShape(first["id"].get<std::string>(), "chatcmpl-"));
    const auto [role, roleReason] = chunkParts(payloads[0], first);
    EXPECT_EQ(role, (JSON{{"role", "assistant"}}));
    EXPECT_TRUE(roleReason.is_null());

    // Adds the role chunk, the tail and the end marker to the contents: "hello" has 5 contents and
    // so 8 payloads. Being fatal, it also keeps the indexes below in range.
    ASSERT_EQ(payloads.size(), c.contents.size() + 3);
    for (std::size_t i = 0; i < c.contents.size(); ++i) {
      const auto [delta, reason] = chunkParts(payloads[1 + i], first);
      EXPECT_EQ(delta, (JSON{{"content", c.contents[i]}}));
      EXPECT_TRUE(reason.is_null());
    }
    const std::string& tail = payloads[payloads.size() - 2];
    if (c.tail.is_string()) {
      const auto [delta, reason] = chunkParts(tail, first);
      EXPECT_EQ(delta, JSON::object());
      EXPECT_EQ(reason, c.tail);
    } else {
      // An error event is not a chunk and has no id or created, so it is compared whole instead of
      // going through chunkParts().
      EXPECT_EQ(JSON::parse(tail), (JSON{{"error", c.tail}}));
    }
    EXPECT_EQ(payloads.back(), "[DONE]");
  }
}

TEST_F(ChatEndToEnd, StreamedToolCallsFollowTheText) {
  const std::string tools =
      R"(,"stream":true,"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},{"type":"function","function":{"name":"get_time"}}])";
  const auto payloads = events(post(chat("weather please", tools)).body);
  // The role, "Let", " me", " check.", the tool calls, the finishing chunk and the end marker.
  // Both calls travel in one event, at index 4.
  ASSERT_EQ(payloads.size(), 7u);
  const JSON first = JSON::parse(payloads[0]);
  EXPECT_EQ(chunkParts(payloads[1], first).first, (JSON{{"content", "Let"}}));
  const auto [delta, reason] = chunkParts(payloads[4], first);
  EXPECT_TRUE(reason.is_null());
  const JSON& calls = delta.at("tool_calls");
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // index, id, type and function; the index is what sets a streamed call apart from one in a
    // whole reply, which has three keys.
    EXPECT_EQ(calls[i].size(), 4u);
    EXPECT_EQ(calls[i]["index"], i);
    EXPECT_EQ(calls[i]["type"], "function");
    EXPECT_TRUE(hasIdShape(calls[i]["id"].get<std::string>(), "call_"));
  }
  EXPECT_NE(calls[0]["id"], calls[1]["id"]);
  // The arguments are a string holding compact JSON, not a nested object.
  EXPECT_EQ(calls[0]["function"], (JSON{{"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}}));
  EXPECT_EQ(calls[1]["function"], (JSON{{"name", "get_time"}, {"arguments", R"({"zone":"CET"})"}}));
  EXPECT_EQ(chunkParts(payloads[5], first), std::make_pair(JSON::object(), JSON("tool_calls")));
  EXPECT_EQ(payloads[6], "[DONE]");
}

TEST_F(ChatEndToEnd, StreamedStructuredReplyIsOneChunk) {
  const std::string format =
      R"(,"stream":true,"response_format":{"type":"json_schema","json_schema":{"name":"p","schema":{"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"}},"required":["name","age"]}}})";
  const auto payloads = events(post(chat("structured", format)).body);
  // Role, one content chunk, finish and end marker: a structured reply is not split, however many
  // words it has.
  ASSERT_EQ(payloads.size(), 4u);
  const JSON first = JSON::parse(payloads[0]);
  const auto [delta, reason] = chunkParts(payloads[1], first);
  // The content is JSON text inside a JSON string, so it takes a second parse.
  EXPECT_EQ(JSON::parse(delta.at("content").get<std::string>()), (JSON{{"name", "Ada"}, {"age", 36}}));
  EXPECT_EQ(chunkParts(payloads[2], first).second, "stop");
}

TEST_F(ChatEndToEnd, FailuresAfterTheHeadTravelInBand) {
  struct Case {
    std::string body;
    JSON error;
  };
  // Both bodies get past ChatRequest::fromJSON and fail later, while the session is prepared or
  // run. The second lists only a type, so its message text is left open.
  const Case cases[] = {
      {R"({"stream":true,"messages":[{"role":"System","content":"x"},{"role":"user","content":"hi"}]})",
       JSON{{"message", "Unsupported message role \"System\"."}, {"type", "invalid_request_error"}}},
      {chat("hi", R"(,"stream":true,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object","properties":{"a":{"type":"null"}}}}})"),
       JSON{{"type", "invalid_request_error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response response = post(c.body);
    // The head is sent before the generation starts, so the status is 200 even though the request
    // fails.
    EXPECT_EQ(response.status, 200);
    const auto payloads = events(response.body);
    ASSERT_EQ(payloads.size(), 3u);
    const JSON error = JSON::parse(payloads[1]).at("error");
    // Together with the loop below this demands exactly two keys, even where a case names just
    // one.
    EXPECT_EQ(error.size(), 2u);
    for (const auto& [key, value] : c.error.items()) EXPECT_EQ(error[key], value) << key;
    EXPECT_EQ(payloads[2], "[DONE]");
  }
}

TEST_F(ChatEndToEnd, WholeReplies) {
  const Response plain = post(chat("hello"));
  ASSERT_EQ(plain.status, 200);
  const JSON completion = JSON::parse(plain.body);
  EXPECT_EQ(completion.size(), 5u);
  EXPECT_TRUE(hasIdShape(completion["id"].get<std::string>(), "chatcmpl-"));
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_EQ(completion["choices"],
            JSON::parse(R"([{"index":0,"message":{"role":"assistant","content":"Hi there, how are you?"},)"
                        R"("finish_reason":"stop"}])"));

  const Response limited = post(chat("hello", R"(,"max_tokens":2)"));
  // The limit of 2 keeps the pieces "Hi" and " there,".
  EXPECT_EQ(JSON::parse(limited.body)["choices"][0]["message"]["content"], "Hi there,");

  const Response tools = post(chat(
      "weather", R"(,"tools":[{"type":"function","function":{"name":"get_weather"}},{"type":"function","function":{"name":"get_time"}}])"));
  ASSERT_EQ(tools.status, 200) << tools.body;
  const JSON choice = JSON::parse(tools.body)["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  // The script's "Let me check." is dropped here, while the streamed form of the same reply sends
  // it before the calls.
  EXPECT_TRUE(choice["message"]["content"].is_null());
  ASSERT_EQ(choice["message"]["tool_calls"].size(), 2u);
  EXPECT_EQ(choice["message"]["tool_calls"][0].size(), 3u);
  EXPECT_EQ(choice["message"]["tool_calls"][1]["function"]["arguments"], R"({"zone":"CET"})");

  const Response structured = post(chat(
      "structured",
      R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"}}}}})"));
  ASSERT_EQ(structured.status, 200) << structured.body;
  // Compared as text, so the order of the keys and the compact form count too.
  EXPECT_EQ(JSON::parse(structured.body)["choices"][0]["message"]["content"], R"({"name":"Ada","age":36})");
}

TEST_F(ChatEndToEnd, RejectionsAnsweredAsEnvelopes) {
  std::string longPrompt;
  // 4,100 words put the prompt just over the 4,096 tokens named in the expected message.
  for (int i = 0; i < 4100; ++i) longPrompt += "word ";
  struct Case {
    std::string body;
    int status;
    std::string message;  // a prefix
    std::string type;
  };
  // Positions count from 1 and may lie one past the end: {"messages": has 12 characters and fails
  // at column 13. In {"messages":[]} x the stray x is character 17. A top-level array and a
  // top-level number are both valid JSON but get different messages. "stream":"yes" is not the
  // boolean true, so that rejection comes back as a plain 400 and not inside an event stream.
  const Case cases[] = {
      {"[1,2]", 400, "Body must be a JSON object.", "invalid_request_error"},
      {"", 400, "The request body is not valid JSON: parse error at line 1, column 1", "invalid_request_error"},
      {" \n ", 400, "The request body is not valid JSON: parse error at line 2, column 2", "invalid_request_error"},
      {"{\"messages\":", 400, "The request body is not valid JSON: parse error at line 1, column 13",
       "invalid_request_error"},
      {R"({"messages":[]} x)", 400, "The request body is not valid JSON: parse error at line 1, column 17",
       "invalid_request_error"},
      {"42", 400, "The request body is not valid JSON for this API: at line 1, column 1, the top level",
       "invalid_request_error"},
      {R"("text")", 400, "The request body is not valid JSON for this API", "invalid_request_error"},
      {R"({"messages":[]})", 400, "\"messages\" must be a non-empty array.", "invalid_request_error"},
      {chat("hi", R"(,"model":"gpt-4o")"), 404, "Unknown model \"gpt-4o\".", "not_found_error"},
      {chat("hi", R"(,"stream":"yes","response_format":{"type":"json_object"})"), 400,
       "response_format json_object is not supported; use json_schema.", "invalid_request_error"},
      {chat("hi", R"(,"tools":[{"type":"function"}])"), 400, "Every tool needs function.name.",
       "invalid_request_error"},
      {chat(longPrompt), 400,
       "The conversation is too long for Apple's on-device model (4,096 tokens). Start a new chat or pick a model "
       "with a larger context.",
       "context_length_exceeded"},
  };
  for (const auto& c : cases) {
    // Cut to 120 characters because the long prompt alone has 20,500.
    SCOPED_TRACE(c.body.substr(0, 120));
    const Response response = post(c.body);
    EXPECT_EQ(response.status, c.status);
    const JSON error = JSON::parse(response.body).at("error");
    EXPECT_EQ(error["message"].get<std::string>().substr(0, c.message.size()), c.message);
    EXPECT_EQ(error["type"], c.type);
  }
}

TEST_F(ChatEndToEnd, ContentTypeIsNeverLookedAt) {
  // The empty string sends no Content-Type at all.
  for (const char* header : {"", "Content-Type: text/plain\r\n"}) {
    const Response response = post(chat("hello"), header);
    EXPECT_EQ(response.status, 200) << header;
  }
}

TEST_F(ChatEndToEnd, UnavailableWhateverTheBody) {
  // Drops the first process before start() writes script.json again; emplace() alone would
  // evaluate its arguments, and so rewrite the file, while the old process object still existed.
  process_.reset();
  start(R"({"availability":"appleIntelligenceNotEnabled"})");
  // Availability must be decided before the body is parsed: broken JSON gets 503 rather than 400,
  // and a streaming request gets a plain 503 rather than a 200 head with an error event.
  const std::string bodies[] = {"", "[1]", "{", chat("hi", R"(,"stream":true)")};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const Response response = post(body);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(JSON::parse(response.body),
              (JSON{{"error",
                     {{"message",
                       "Apple Intelligence is turned off. Turn it on in System Settings \u2192 Apple Intelligence & "
                       "Siri."},
                      {"type", "model_unavailable"}}}}));
  }
}

}  // namespace
}  // namespace mirelo::testing
