/*
 * Pins the exact bytes of the server-sent events of a streamed reply: a single data line of
 * compact JSON closed by a blank line. A second test holds ContentEvents, which is built once for
 * a reply, to the same output as contentEvent.
 */
#include "stream_events.hpp"

#include <gtest/gtest.h>

namespace mirelo::testing {
namespace {

const ReplyIdentity kReply{"chatcmpl-1", 1700000000};

TEST(StreamEvents, Bytes) {
  // Strings are compared instead of parsed JSON, so key order and escaping count too.
  const std::string chunk = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
                            R"("model":"apple-on-device","choices":[{"index":0,"delta":)";
  EXPECT_EQ(roleEvent(kReply), "data: " + chunk + R"({"role":"assistant"},"finish_reason":null}]})" + "\n\n");
  // The slash is written as \/ and the line feed as an escape; a raw line feed would break the
  // data line in two.
  EXPECT_EQ(contentEvent(kReply, "a/b\n\"c\""),
            "data: " + chunk + R"({"content":"a\/b\n\"c\""},"finish_reason":null}]})" + "\n\n");
  EXPECT_EQ(finishEvent(kReply, "tool_calls"), "data: " + chunk + R"({},"finish_reason":"tool_calls"}]})" + "\n\n");
  EXPECT_EQ(toolCallsEvent(kReply, {{"call_1", "f", "{\"a\":1}"}, {"call_2", "g", "x"}}),
            "data: " + chunk +
                R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"index":0},)"
                R"({"id":"call_2","type":"function","function":{"name":"g","arguments":"x"},"index":1}]},"finish_reason":null}]})" +
                "\n\n");
  EXPECT_EQ(errorEvent(APIError{400, "Nope \u2192", "content_filter"}),
            "data: {\"error\":{\"message\":\"Nope \u2192\",\"type\":\"content_filter\"}}\n\n");
  EXPECT_EQ(std::string(kStreamHead).size(), 96u);
}

TEST(StreamEvents, ContentEventsMatchTheChunkWriter) {
  const ContentEvents events(kReply);
  // These texts aim at the characters that escaping treats differently, down to a bare control
  // byte and a four-byte emoji.
  for (const char* text : {"", "plain", "line\nbreak\r\n", "quote \" slash / back \\", "caf\u00e9 \U0001F600", "\t\x01"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(events.event(text), contentEvent(kReply, text));
  }
}

}  // namespace
}  // namespace mirelo::testing
