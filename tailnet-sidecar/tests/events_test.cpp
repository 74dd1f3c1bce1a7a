/*
 * Checks the JSON lines the sidecar emits, from the encoding of single events up to many threads
 * sharing one Emitter. The encoding table compares encodeEvent results byte for byte, including
 * key order and the closing line feed. The Emitter and LogWriter tests put a Captured writer
 * underneath and look at the lines it collected. The last test swaps in a writer that sends single
 * bytes through a pipe, then splits the received stream back into lines to prove that events stay
 * whole and in order per task.
 */
#include "events.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include <unistd.h>

namespace sidecar {
namespace {

struct EncodeCase {
  const char* name;
  // Already encoded when the table is built, which lets one table hold events of different types.
  std::string line;
  std::string want;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, Line) { EXPECT_EQ(GetParam().line, GetParam().want); }

const NodeInfo kInfo{"mac", "mac.tail1.ts.net", {"100.64.0.1", "fd7a:115c:a1e0::1"}, "a@b.c", "A B"};

INSTANTIATE_TEST_SUITE_P(
    Events, EncodeTest,
    ::testing::Values(
        EncodeCase{"log", encodeEvent(MessageEvent{"log", "hello"}), R"({"event":"log","message":"hello"})" "\n"},
        EncodeCase{"empty_message_kept", encodeEvent(MessageEvent{"log", ""}), R"({"event":"log","message":""})" "\n"},
        EncodeCase{"html_literal", encodeEvent(MessageEvent{"log", "<a href=\"x?a=1&b=2\">"}),
                   R"({"event":"log","message":"<a href=\"x?a=1&b=2\">"})" "\n"},
        EncodeCase{"short_escapes", encodeEvent(MessageEvent{"log", "a\nb\rc\td\be\ff\\g"}),
                   R"({"event":"log","message":"a\nb\rc\td\be\ff\\g"})" "\n"},
        EncodeCase{"other_controls", encodeEvent(MessageEvent{"log", std::string("\x01\x1f\x7f", 3)}),
                   "{\"event\":\"log\",\"message\":\"\\u0001\\u001f\x7f\"}\n"},
        EncodeCase{"nul", encodeEvent(MessageEvent{"log", std::string("a\0b", 3)}),
                   R"({"event":"log","message":"a\u0000b"})" "\n"},
        EncodeCase{"line_separators", encodeEvent(MessageEvent{"log", "x\u2028y\u2029z"}),
                   R"({"event":"log","message":"x\u2028y\u2029z"})" "\n"},
        EncodeCase{"unicode_kept", encodeEvent(MessageEvent{"log", "grüße 😀 \uFFFD"}),
                   "{\"event\":\"log\",\"message\":\"grüße 😀 \uFFFD\"}\n"},
        EncodeCase{"invalid_utf8_each_byte", encodeEvent(MessageEvent{"log", "a\xff\xe2\x82z\xed\xa0\x80"}),
                   R"({"event":"log","message":"a\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd"})" "\n"},
        EncodeCase{"starting_no_authurl", encodeEvent(SimpleStatusEvent{"status", "starting", ""}),
                   R"({"event":"status","state":"starting"})" "\n"},
        EncodeCase{"needs_login", encodeEvent(SimpleStatusEvent{"status", "needs-login", "https://login/a?b=1&c=<2>"}),
                   R"({"event":"status","state":"needs-login","authUrl":"https://login/a?b=1&c=<2>"})" "\n"},
        EncodeCase{"running_inline_info", encodeEvent(NodeStatusEvent{"status", "running", kInfo, "https://mac.tail1.ts.net"}),
                   R"({"event":"status","state":"running","hostname":"mac","dnsName":"mac.tail1.ts.net",)"
                   R"("ips":["100.64.0.1","fd7a:115c:a1e0::1"],"loginName":"a@b.c","displayName":"A B",)"
                   R"("url":"https://mac.tail1.ts.net"})" "\n"},
        EncodeCase{"waiting_no_url_empty_fields_kept",
                   encodeEvent(NodeStatusEvent{"status", "waiting-for-https", NodeInfo{"h", "", {}, "l", ""}, ""}),
                   R"({"event":"status","state":"waiting-for-https","hostname":"h","dnsName":"","ips":[],)"
                   R"("loginName":"l","displayName":""})" "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// The writer keeps a pointer to this object, so a Captured must outlive the Emitter using it; the
// tests declare it first. Lines are copied because a string_view does not own its bytes.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  Writer writer() {
    return [this](std::string_view line) -> tailnet_node::Result<void> {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return {};
    };
  }
};

// Text made only of line feeds still gives an event, with an empty message. Inner line feeds and a
// carriage return before the last one survive. %q adds quotes, which the JSON encoding then
// escapes.
TEST(Emitter, LogfStripsOnlyTrailingLineFeeds) {
  Captured c;
  Emitter e(c.writer());
  e.logf("%s", "\n\n\n");
  e.logf("a\nb\n\n");
  e.logf("keep\r\n");
  e.logf("n=%d %q", 3, "x");
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0], "{\"event\":\"log\",\"message\":\"\"}\n");
  EXPECT_EQ(c.lines[1], "{\"event\":\"log\",\"message\":\"a\\nb\"}\n");
  EXPECT_EQ(c.lines[2], "{\"event\":\"log\",\"message\":\"keep\\r\"}\n");
  EXPECT_EQ(c.lines[3], "{\"event\":\"log\",\"message\":\"n=3 \\\"x\\\"\"}\n");
}

TEST(Emitter, FixedEvents) {
  Captured c;
  Emitter e(c.writer());
  e.starting();
  e.needsLogin("http://x/");
  e.fatal(tailnet_node::Error{"boom: <&>"});
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], "{\"event\":\"status\",\"state\":\"starting\"}\n");
  EXPECT_EQ(c.lines[1], "{\"event\":\"status\",\"state\":\"needs-login\",\"authUrl\":\"http://x/\"}\n");
  EXPECT_EQ(c.lines[2], "{\"event\":\"error\",\"message\":\"boom: <&>\"}\n");
}

// The returned length counts the line feed that the event drops: "100%d\n" is 6 bytes, though its
// message has 5.
TEST(LogWriter, EachWriteIsOneEventAndReportsFullLength) {
  Captured c;
  Emitter e(c.writer());
  LogWriter w(e);
  EXPECT_EQ(w.write("http: proxy error: x\n"), 21u);
  EXPECT_EQ(w.write("100%d\n"), 6u);  // the bytes are text, never a format
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], "{\"event\":\"log\",\"message\":\"http: proxy error: x\"}\n");
  EXPECT_EQ(c.lines[1], "{\"event\":\"log\",\"message\":\"100%d\"}\n");
}

// The writer sees one call per line; with a pipe and a byte-wise writer
// underneath, a line is only whole if the lock spans the whole event.
TEST(Emitter, ConcurrentEmittersNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Has to run while the tasks write: the 1600 lines come to about 135 KB, more than a pipe
  // usually buffers, and the writers would block with nobody reading.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  {
    // Writes one byte at a time so that a missing lock shows as mixed lines.
    Emitter e([fd = fds[1]](std::string_view line) -> tailnet_node::Result<void> {
      for (char ch : line)
        if (::write(fd, &ch, 1) != 1) return tailnet_node::Error{"short write"};
      return {};
    });
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&e, t] {
        // Each task fills its lines with its own letter, so bytes from another task show up in the
        // comparison below.
        for (int i = 0; i < kEach; ++i) e.logf("task %d line %d %s", t, i, std::string(40, static_cast<char>('a' + t)));
      });
    for (auto& t : ts) t.join();
  }
  ::close(fds[1]);
  // The read loop ends only once the write end is closed, so the close must come before this join.
  // After it, received can be read without a lock.
  reader.join();
  ::close(fds[0]);
  std::map<int, int> nextPerTask;
  std::size_t lines = 0, pos = 0;
  while (pos < received.size()) {
    const auto nl = received.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = received.substr(pos, nl - pos);
    pos = nl + 1;
    int t = -1, i = -1;
    // sscanf ignores whatever follows the second number, so it only recovers t and i; the full
    // line is rebuilt and compared next.
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"event\":\"log\",\"message\":\"task %d line %d", &t, &i), 2) << line;
    const std::string want = format("{\"event\":\"log\",\"message\":\"task %d line %d %s\"}", t, i,
                                    std::string(40, static_cast<char>('a' + t)));
    ASSERT_EQ(line, want);
    EXPECT_EQ(nextPerTask[t]++, i) << "events of one task keep their order";
    ++lines;
  }
  EXPECT_EQ(lines, 8u * 200u);
}

}  // namespace
}  // namespace sidecar
