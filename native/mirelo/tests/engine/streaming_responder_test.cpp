/*
 * Exercises respondStream over a real socket, from the parsed request to the bytes a client reads.
 * runStream serves one scripted reply while a second thread plays the client, and sequence then
 * turns the received bytes into short words that a table can list. The tests cover the order of
 * events in good and failed replies, the options handed to the model, and a client that goes away
 * in the middle.
 */
#include "streaming_responder.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "id_shape.hpp"
#include "request_fragments.hpp"
#include "model/testing/scripted_model.hpp"
#include "tool_calls.hpp"

namespace mirelo::testing {
namespace {

using asio::ip::tcp;
using model::testing::Generation;
using model::testing::ScriptedModel;

struct StreamRun {
  std::string received;
  // Filled by serve once respondStream returns, so an empty value means the coroutine never
  // finished, as opposed to finishing with an error.
  std::optional<Result<void>> result;
};

// context and result are references, so both must outlive the coroutine; runStream keeps them as
// locals until io.run() has returned.
asio::awaitable<void> serve(RouteContext& context, ChatRequest request, std::optional<Result<void>>& result) {
  Result<void> done = co_await respondStream(context, std::move(request));
  result.emplace(std::move(done));
}

// One streamed reply over a real loopback connection. A client that leaves
// reads `leaveAfter` bytes, then resets the connection.
StreamRun runStream(const std::string& body, std::shared_ptr<ScriptedModel> model,
                    std::optional<std::size_t> leaveAfter = std::nullopt) {
  asio::io_context io(1);
  asio::thread_pool workers(1);
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The client's socket has a context of its own, which is never run: the client uses blocking
  // calls only.
  asio::io_context clientIo;
  tcp::socket client(clientIo);
  // The acceptor is already listening, so connect can complete before accept is called, and one
  // thread can do both in turn.
  client.connect(acceptor.local_endpoint());
  Connection connection(acceptor.accept());

  StreamRun run;
  // Reading has to go on while io.run() occupies this thread; a reply larger than the socket
  // buffers would otherwise wait for a reader that never comes.
  std::thread reader([&] {
    boost::system::error_code error;
    if (leaveAfter) {
      run.received.resize(*leaveAfter);
      asio::read(client, asio::buffer(run.received), error);
      // Lingering with a timeout of zero makes close reset the connection instead of ending it in
      // order, so the server's later writes fail.
      client.set_option(asio::socket_base::linger(true, 0), error);
      client.close(error);
      return;
    }
    // Reads until the connection ends. End of stream is reported as an error too, so the code is
    // ignored and received holds whatever arrived.
    asio::read(client, asio::dynamic_buffer(run.received), error);
  });

  auto request = ChatRequest::fromJSON(JSON::parse(body));
  EXPECT_TRUE(request.ok());
  HTTPRequest http;
  RouteContext context{connection, http, model, io.get_executor(), workers.get_executor()};
  // This only queues the coroutine. It starts inside io.run(), which returns when no work is left,
  // so the result can be read right after it.
  asio::co_spawn(io, serve(context, std::move(*request), run.result), asio::detached);
  io.run();
  if (run.result && run.result->ok()) {
    // Has to be checked before the cancel below, which would hide a reply that left its connection
    // open.
    EXPECT_TRUE(connection.cancelled());
  }
  // Comes before the join: without leaveAfter the reader returns only when its connection ends, so
  // joining with the server side still open would hang.
  connection.cancel();
  reader.join();
  return run;
}

// Each event as a short word: role, content:<text>, calls:<name>@<index>..., finish:<reason>,
// error:<type>:<message>, [DONE]. Checks the chunk envelope on the way.
std::vector<std::string> sequence(const std::string& received) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(head.size(), 96u);
  EXPECT_EQ(received.substr(0, head.size()), head);
  std::vector<std::string> words;
  std::optional<JSON> first;
  for (std::size_t pos = head.size(); pos < received.size();) {
    const auto end = received.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos);
    EXPECT_EQ(received.compare(pos, 6, "data: "), 0);
    // Skips the 6 bytes of "data: ". For a [DONE] event at 96, the blank line is found at 108, the
    // payload is 108 - 96 - 6 = 6 bytes long, and the next event starts at 110.
    const std::string payload = received.substr(pos + 6, end - pos - 6);
    pos = end + 2;
    EXPECT_EQ(payload.find('\n'), std::string::npos);
    if (payload == "[DONE]") {
      words.push_back(payload);
      continue;
    }
    const JSON event = JSON::parse(payload);
    if (event.contains("error")) {
      EXPECT_EQ(event.size(), 1u);
      words.push_back("error:" + event["error"]["type"].get<std::string>() + ":" +
                      event["error"]["message"].get<std::string>());
      continue;
    }
    // The first chunk sets the id and creation time that later chunks must repeat. Error events
    // carry neither, so they are handled before this point.
    if (!first) {
      first = event;
      EXPECT_TRUE(hasIdShape(event["id"].get<std::string>(), "chatcmpl-"));
    }
    EXPECT_EQ(event["id"], (*first)["id"]);
    EXPECT_EQ(event["created"], (*first)["created"]);
    EXPECT_EQ(event["object"], "chat.completion.chunk");
    const JSON& delta = event["choices"][0]["delta"];
    const JSON& reason = event["choices"][0]["finish_reason"];
    if (delta.contains("role")) {
      words.push_back("role");
    } else if (delta.contains("content")) {
      words.push_back("content:" + delta["content"].get<std::string>());
    } else if (delta.contains("tool_calls")) {
      std::string word = "calls:";
      for (const JSON& call : delta["tool_calls"]) {
        EXPECT_TRUE(hasIdShape(call["id"].get<std::string>(), "call_"));
        // Each call ends with a space, the last one too, which is why the expected words have a
        // trailing space.
        word += call["function"]["name"].get<std::string>() + "@" + std::to_string(call["index"].get<int>()) + "=" +
                call["function"]["arguments"].get<std::string>() + " ";
      }
      words.push_back(word);
    } else {
      EXPECT_EQ(delta, JSON::object());
      words.push_back("finish:" + reason.get<std::string>());
      // The finishing chunk is the one with a reason, so it has to skip the null check below.
      continue;
    }
    EXPECT_TRUE(reason.is_null());
  }
  return words;
}

constexpr const char* kRewrite =
    "error:server_error:Apple's on-device model rewrote text it had already streamed; the reply can't be streamed "
    "reliably.";

// rest lands between the messages and the closing brace, so a fragment needs its own leading
// comma.
std::string body(const std::string& rest = "") {
  return R"({"stream":true,"messages":[{"role":"user","content":"hi"}])" + rest + "}";
}


TEST(RespondStream, WireSequences) {
  struct Case {
    const char* name;
    std::string body;
    Generation generation;
    // A list of one word marks the row whose error text is left open; longer lists are compared
    // whole.
    std::vector<std::string> expected;
  };
  const model::ModelError guardrail =
      model::GenerationError{model::GenerationError::Kind::guardrailViolation, "blocked"};
  // The head and the role event go out before the session is built, so even a bad role is reported
  // in band, and [DONE] still closes the stream. After a rewrite nothing more of the reply
  // follows: the third snapshot of "replaced word" never shows. An interception without recorded
  // calls finishes with "stop". With a schema the snapshot "ignored" is not sent, only the final
  // JSON in one chunk.
  const Case cases[] = {
      {"repeated snapshot gives no chunk", body(), Generation({"A", "A", "AB"}),
       {"role", "content:A", "content:B", "finish:stop", "[DONE]"}},
      {"no snapshots", body(), Generation(), {"role", "finish:stop", "[DONE]"}},
      {"only empty text", body(), Generation({"", ""}), {"role", "finish:stop", "[DONE]"}},
      {"replaced word", body(), Generation({"Hello world", "Hello there", "Hello there!"}),
       {"role", "content:Hello world", kRewrite, "[DONE]"}},
      {"combining mark on the last character", body(), Generation({"cafe", "cafe\u0301"}), {"role", "content:cafe", kRewrite, "[DONE]"}},
      {"line breaks stay inside one data line", body(), Generation({"a\n", "a\n\nb\r\n"}),
       {"role", "content:a\n", "content:\nb\r\n", "finish:stop", "[DONE]"}},
      {"text, then two calls", body(kTwoTools),
       Generation({"Let", "Let me"}, {{"b", R"({"x":1})"}, {"a", "{}"}}),
       {"role", "content:Let", "content: me", "calls:b@0={\"x\":1} a@1={} ", "finish:tool_calls", "[DONE]"}},
      {"an interception with no calls finishes with stop", body(),
       Generation({}, {}, model::testing::failing(model::ToolCallError{"a", std::make_shared<ToolCallIntercepted>()})),
       {"role", "finish:stop", "[DONE]"}},
      {"model error after text", body(), Generation({"So"}, {}, model::testing::failing(guardrail)),
       {"role", "content:So", "error:content_filter:Apple's safety guardrails blocked this request.", "[DONE]"}},
      {"session error arrives in band", R"({"stream":true,"messages":[{"role":"robot","content":"x"},{"role":"user"}]})", Generation(),
       {"role", "error:invalid_request_error:Unsupported message role \"robot\".", "[DONE]"}},
      {"structured reply is one chunk", body(kIntegerSchema), Generation({"ignored"}, {}, nullptr, R"({"n":5})"),
       {"role", "content:{\"n\":5}", "finish:stop", "[DONE]"}},
      {"structured reply with tool calls", body(kIntegerSchema + kTwoTools), Generation({}, {{"a", "{}"}}),
       {"role", "calls:a@0={} ", "finish:tool_calls", "[DONE]"}},
      {"unusable response schema",
       body(kUnusableSchema),
       Generation(), {"role"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamRun run = runStream(c.body, std::make_shared<ScriptedModel>(c.generation));
    ASSERT_TRUE(run.result.has_value());
    // Holds for the error rows too: a failure that was delivered as an event counts as a reply
    // served.
    EXPECT_TRUE(run.result->ok());
    std::vector<std::string> words = sequence(run.received);
    if (c.expected.size() == 1) {
      // Only the kind of the in-band error is fixed here; its text is the converter's.
      ASSERT_EQ(words.size(), 3u);
      EXPECT_EQ(words[1].rfind("error:invalid_request_error:Unsupported response schema: ", 0), 0u) << words[1];
      EXPECT_EQ(words[2], "[DONE]");
    } else {
      EXPECT_EQ(words, c.expected);
    }
  }
}

TEST(RespondStream, OptionsReachTheModel) {
  auto model = std::make_shared<ScriptedModel>(Generation({"x"}));
  runStream(body(R"(,"temperature":0.5,"max_tokens":7)"), model);
  ASSERT_TRUE(model->asked().has_value());
  EXPECT_EQ(model->asked()->prompt, "hi");
  EXPECT_EQ(model->asked()->options.temperature, 0.5);
  EXPECT_EQ(model->asked()->options.maximumResponseTokens, 7);
  EXPECT_FALSE(model->asked()->schema);
}

TEST(RespondStream, ClientThatLeavesStopsTheGeneration) {
  Generation generation;
  std::string text;
  // += returns the whole text so far, so snapshots are cumulative: the first is " word" and the
  // last has 3000 words, or 15000 bytes.
  for (int i = 0; i < 3000; ++i) generation.snapshots.push_back(text += " word");
  auto model = std::make_shared<ScriptedModel>(std::move(generation));
  // 96 bytes is exactly the HTTP head, so the client leaves without having read a single event.
  const StreamRun run = runStream(body(), model, /*leaveAfter=*/96);
  ASSERT_TRUE(run.result.has_value());
  // The error event could not be written either: the write error comes back.
  EXPECT_FALSE(run.result->ok());
  // Fewer snapshots delivered than scripted shows that the generation was stopped, not left to run
  // to its end unread.
  EXPECT_LT(model->delivered(), 3000);
}

}  // namespace
}  // namespace mirelo::testing
