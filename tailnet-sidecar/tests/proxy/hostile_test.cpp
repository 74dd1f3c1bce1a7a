// Malformed and hostile requests over TLS: each is refused by the front, the
// backend never receives a request from any of them, and the sidecar stays up.
#include "fixture.hpp"

namespace sidecar::testing {
namespace {

struct Hostile {
  const char* name;
  std::string bytes;
  int status;  // what the peer gets before the close
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for a parameter,
// not a dump of the struct.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileRequests : public ProxyFixture, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileRequests, AreRefusedAndNeverReachTheBackend) {
  start();
  const auto& h = GetParam();
  {
    auto c = connect();
    c->send(h.bytes);
    auto answer = c->readAll();  // returns once the sidecar closes
    EXPECT_EQ(statusOf(answer), h.status) << answer;
    // Bytes after the refused request must not be answered either: a smuggled request that was
    // served would show up here as a later 200.
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  }
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(backend.requests().empty()) << backend.requests().front().target;
  ASSERT_EQ(statusOf(fetch("/still-up")), 200);
  // Exactly one recorded request, the one just fetched, also rules out a hostile one that arrived
  // late.
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests().front().target, "/still-up");
}

// A complete request of 35 bytes. In chunked_then_length the length of 40 covers the 5-byte last
// chunk plus these 35, so a reader going by length sees one request and a reader going by chunks
// sees two. In length_then_chunked both readings end after 5 bytes, and the conflict alone must be
// refused.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: n\r\n\r\n";

// Two equal Content-Length fields are refused just like differing ones. 431 is for input that
// outgrows the head limit before a head is complete; the oversized trailer comes after an accepted
// head and so gives 400. In chunk_size_too_long the 2048 zeros and a 1 still mean a size of 1, so
// it is the length of the line that is refused and not its value.
INSTANTIATE_TEST_SUITE_P(
    OverTLS, HostileRequests,
    ::testing::Values(
        Hostile{"length_then_chunked",
                "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
        Hostile{"chunked_then_length",
                "POST /a HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
        Hostile{"gzip_coding_only", "POST /a HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled, 400},
        Hostile{"chunked_in_http10", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        Hostile{"duplicate_length", "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        Hostile{"differing_lengths", "POST /a HTTP/1.1\r\nHost: n\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc", 400},
        Hostile{"oversized_head", "GET /a HTTP/1.1\r\nHost: n\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 431},
        Hostile{"bare_line_feeds", "GET /a HTTP/1.1\nHost: n\n\n", 400},
        Hostile{"obs_fold", "GET /a HTTP/1.1\r\nHost: n\r\nX-A: 1\r\n X-B: 2\r\n\r\n", 400},
        Hostile{"two_hosts", "GET /a HTTP/1.1\r\nHost: n\r\nHost: m\r\n\r\n", 400},
        Hostile{"no_host", "GET /a HTTP/1.1\r\n\r\n", 400},
        Hostile{"nul_in_value", std::string("GET /a HTTP/1.1\r\nHost: n\r\nX-A: a\0b\r\n\r\n", 39), 400},
        Hostile{"not_http", "\x16\x03\x01\x02 binary junk\r\n\r\n", 400},
        Hostile{"upgrade_with_body",
                "GET /ws HTTP/1.1\r\nHost: n\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 3\r\n\r\nabc", 400},
        Hostile{"invalid_chunk_size",
                "POST /upload HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
        Hostile{"chunk_size_too_long",
                "POST /upload HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2048, '0') +
                    "1\r\na\r\n0\r\n\r\n", 400},
        Hostile{"chunk_data_overrun",
                "POST /upload HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n", 400},
        Hostile{"huge_trailer",
                "POST /upload HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                    std::string(80 * 1024, 't') + "\r\n\r\n", 400},
        Hostile{"endless_empty_lines", [] {
                  // The loop stops at 71682 bytes, just over 70 KiB. No request line ever comes,
                  // so blank lines before one must count towards the limit too.
                  std::string crlfs;
                  while (crlfs.size() <= 70 * 1024) crlfs += "\r\n";
                  return crlfs;
                }(), 431}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sidecar::testing
