/*
 * Pins down where HTTP/1.1 messages end: how heads are parsed, which body framing follows from
 * them, and how chunked bodies are decoded. Requests go through parseRequestHead and
 * requestFraming, responses through parseResponseHead and responseFraming, and chunks through
 * BodyDecoder, whose caller must skip the consumed bytes before the next call. Tables of named
 * rows feed parameterized tests with accepted and refused bytes. Two further tests cover heads cut
 * at each position and trailers that are kept.
 */
#include "http/framing.hpp"
#include "http/limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sidecar::http {
namespace {

// What the front makes of one request head: refused with a status, or a framing.
struct HeadCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string bytes;
  // Otherwise the status of the refusal, or -1 when the head is incomplete and more bytes are
  // needed.
  int status;  // 0: accepted
  // The defaults describe an accepted request without a body. A Content-Length of 0 is expected to
  // come out the same way, as None and not as Length.
  BodyKind kind = BodyKind::None;
  std::uint64_t length = 0;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// place of a dump of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class RequestHeadTable : public ::testing::TestWithParam<HeadCase> {};

// Runs both stages that can refuse a request, first the parsing of the head and then the choice of
// framing, and folds them into one number: a status, -1 for an incomplete head or 0. framing is
// written only when the result is 0.
int outcome(const std::string& bytes, BodyFraming& framing) {
  auto parsed = parseRequestHead(bytes);
  if (auto* e = std::get_if<HeadError>(&parsed)) return e->status;
  if (std::holds_alternative<NeedMore>(parsed)) return -1;
  auto f = requestFraming(std::get<ParsedHead<RequestHead>>(parsed).head);
  if (auto* e = std::get_if<HeadError>(&f)) return e->status;
  framing = std::get<BodyFraming>(f);
  return 0;
}

TEST_P(RequestHeadTable, RefusesAmbiguousFramingAndAcceptsPlainOnes) {
  const auto& c = GetParam();
  BodyFraming framing;
  // Fatal on a mismatch, since framing is filled in only for accepted heads.
  ASSERT_EQ(outcome(c.bytes, framing), c.status);
  if (c.status == 0) {
    EXPECT_EQ(framing.kind, c.kind);
    EXPECT_EQ(framing.length, c.length);
  }
}

// Included in rows that test something else: an HTTP/1.1 head without Host is refused with 400 by
// itself and would hide the reason under test.
const std::string kHost = "Host: n.example\r\n";

// Builds the runs of empty lines below. With an even limit, kMaxHeadBytes / 2 + 1 pairs of CR and
// LF are two bytes more than a head may have.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Requests are judged strictly. "chunked" alone, in any case, is the one transfer coding accepted;
// an empty or repeated field, or one beside a Content-Length, gives 400. A repeated length is
// refused even when both values agree. An oversized head gives 431 even before its end has
// arrived, so a peer cannot make the buffer grow by never finishing. The NUL row passes an
// explicit length because a string built from a plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Framings, RequestHeadTable,
    ::testing::Values(
        HeadCase{"plain_get", "GET / HTTP/1.1\r\n" + kHost + "\r\n", 0},
        HeadCase{"length", "POST /u HTTP/1.1\r\n" + kHost + "Content-Length: 12\r\n\r\n", 0, BodyKind::Length, 12},
        HeadCase{"zero_length", "POST /u HTTP/1.1\r\n" + kHost + "Content-Length: 0\r\n\r\n", 0},
        HeadCase{"chunked_any_case", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: ChUnKeD\r\n\r\n", 0,
                 BodyKind::Chunked},
        HeadCase{"http10_without_host", "GET / HTTP/1.0\r\n\r\n", 0},
        HeadCase{"stray_crlf_before_request", "\r\nGET / HTTP/1.1\r\n" + kHost + "\r\n", 0},
        HeadCase{"te_and_cl", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
        HeadCase{"cl_and_te", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        HeadCase{"te_gzip", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n", 400},
        HeadCase{"te_chunked_gzip", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        HeadCase{"te_gzip_chunked", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400},
        HeadCase{"te_empty", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding:\r\n\r\n", 400},
        HeadCase{"te_twice", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        HeadCase{"te_in_http10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        HeadCase{"te_trailing_junk", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunkedx\r\n\r\n", 400},
        HeadCase{"cl_twice_same", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 400},
        HeadCase{"cl_twice_differing", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        HeadCase{"cl_list", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5, 5\r\n\r\n", 400},
        HeadCase{"cl_signed", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: +5\r\n\r\n", 400},
        HeadCase{"cl_huge", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
        HeadCase{"no_host_http11", "GET / HTTP/1.1\r\n\r\n", 400},
        HeadCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        HeadCase{"host_with_space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        HeadCase{"host_with_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        HeadCase{"obs_fold", "GET / HTTP/1.1\r\n" + kHost + "X-A: 1\r\n  continued\r\n\r\n", 400},
        HeadCase{"space_before_colon", "GET / HTTP/1.1\r\n" + kHost + "X-A : 1\r\n\r\n", 400},
        HeadCase{"bare_lf_in_field", "GET / HTTP/1.1\r\n" + kHost + "X-A: 1\n\r\n", 400},
        HeadCase{"bare_lf_everywhere", "GET / HTTP/1.1\nHost: a\n\n", 400},
        HeadCase{"bare_cr_in_value", "GET / HTTP/1.1\r\n" + kHost + "X-A: 1\rX-B: 2\r\n\r\n", 400},
        HeadCase{"nul_in_value", "GET / HTTP/1.1\r\n" + kHost + std::string("X-A: 1\0 2\r\n\r\n", 14), 400},
        HeadCase{"lowercase_version", "GET / http/1.1\r\n" + kHost + "\r\n", 400},
        HeadCase{"http2_version", "GET / HTTP/2.0\r\n" + kHost + "\r\n", 505},
        HeadCase{"double_space", "GET  / HTTP/1.1\r\n" + kHost + "\r\n", 400},
        HeadCase{"absolute_form", "GET http://x/ HTTP/1.1\r\n" + kHost + "\r\n", 400},
        HeadCase{"connect", "CONNECT x:443 HTTP/1.1\r\n" + kHost + "\r\n", 400},
        HeadCase{"upgrade_with_body",
                 "GET /ws HTTP/1.1\r\n" + kHost + "Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 3\r\n\r\n", 400},
        HeadCase{"head_too_large", "GET / HTTP/1.1\r\n" + kHost + "X-Big: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", 431},
        HeadCase{"unterminated_too_large", "GET / HTTP/1.1\r\n" + kHost + "X-Big: " + std::string(kMaxHeadBytes, 'a'), 431},
        HeadCase{"incomplete", "GET / HTTP/1.1\r\n" + kHost, -1},
        // Empty lines before a request are tolerated, but they are head bytes:
        // an endless run of them must not be buffered for ever.
        HeadCase{"only_empty_lines_past_the_limit", repeat("\r\n", kMaxHeadBytes / 2 + 1), 431},
        HeadCase{"empty_lines_then_request_past_the_limit",
                 repeat("\r\n", kMaxHeadBytes / 2) + "GET / HTTP/1.1\r\n" + kHost + "\r\n", 431}),
    [](const auto& p) { return std::string(p.param.name); });

// Every split of a valid head must parse to the same thing once complete.
TEST(RequestHead, ParsesTheSameWhateverTheSplit) {
  // The head is 80 bytes long and the body "abc" adds 3. One name appears twice, in different case
  // and with extra spaces, to check lookup and trimming as well.
  std::string bytes = "POST /a/b?c=d HTTP/1.1\r\nHost: n\r\nX-Multi: 1\r\nx-multi:  2 \r\nContent-Length: 3\r\n\r\nabc";
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto partial = parseRequestHead(std::string_view(bytes).substr(0, cut));
    auto* p = std::get_if<ParsedHead<RequestHead>>(&partial);
    // Cuts 0 to 79 lack part of the head and must ask for more. Cuts 80 to 82 hold all of it, with
    // 0 to 2 bytes of the body, and must each report 80 bytes consumed, leaving the body to the
    // caller.
    if (cut < bytes.size() - 3) {
      ASSERT_TRUE(std::holds_alternative<NeedMore>(partial)) << cut;
    } else {
      ASSERT_NE(p, nullptr) << cut;
      EXPECT_EQ(p->consumed, bytes.size() - 3);
      EXPECT_EQ(p->head.path(), "/a/b");
      EXPECT_EQ(p->head.query(), "c=d");
      // The lookup ignores case and returns both values in the order sent; the spaces around "2"
      // are gone.
      auto multi = p->head.headers.getAll("X-MULTI");
      ASSERT_EQ(multi.size(), 2u);
      EXPECT_EQ(multi[1], "2");
    }
  }
}

struct ChunkCase {
  const char* name;
  std::string body;
  bool ok;
  // The decoded body, compared only when ok is true.
  std::string data;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkedTable : public ::testing::TestWithParam<ChunkCase> {};

// Decodes feeding one byte more each time, as a slow peer would send it.
std::optional<std::string> decodeByteByByte(const std::string& body, std::string& data) {
  // false: trailers are checked but not kept.
  BodyDecoder d(false);
  std::string pending;
  for (char c : body) {
    pending += c;
    // One new byte can allow more than one step, so decode is called again until it consumes
    // nothing. Only then is another byte added; without that exit the loop would spin on an
    // unfinished piece.
    for (;;) {
      auto step = d.decode(pending);
      if (step.error) return step.error;
      data += step.data;
      // Keeps only the undecoded rest, since the decoder expects its next input to start where it
      // stopped.
      pending.erase(0, step.consumed);
      if (step.done) return std::nullopt;
      if (step.consumed == 0) break;
    }
  }
  // Input that ends before the decoder reports done counts as refused, so a cut-off body cannot
  // pass for a complete one.
  return std::string("incomplete");
}

TEST_P(ChunkedTable, DecodesOrRefuses) {
  const auto& c = GetParam();
  std::string data;
  auto err = decodeByteByByte(c.body, data);
  EXPECT_EQ(!err.has_value(), c.ok) << (err ? *err : "");
  if (c.ok) {
    EXPECT_EQ(data, c.data);
  }
}

// The size limit counts digits, not value: fifteen zeros and a 1 make 16 digits and mean 1, while
// one more zero is refused although the value is the same. Sixteen hex digits are just what 64
// bits can hold. Extensions and trailers are bounded too, so a peer cannot send them without end.
// After the announced data a line end must follow, which is why "ab" with size 1 fails.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkedTable,
    ::testing::Values(ChunkCase{"simple", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, "abcde"},
                      ChunkCase{"hex_upper", "A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
                      ChunkCase{"extension", "3;name=v\r\nabc\r\n0\r\n\r\n", true, "abc"},
                      ChunkCase{"trailers_dropped", "1\r\na\r\n0\r\nX-T: 1\r\n\r\n", true, "a"},
                      ChunkCase{"sixteen_digits_leading_zeros", std::string(15, '0') + "1\r\na\r\n0\r\n\r\n", true, "a"},
                      ChunkCase{"seventeen_digits", std::string(16, '0') + "1\r\na\r\n0\r\n\r\n", false, ""},
                      ChunkCase{"many_leading_zeros", std::string(2048, '0') + "1\r\na\r\n0\r\n\r\n", false, ""},
                      ChunkCase{"huge_extension", "1;" + std::string(1 << 20, 'x') + "\r\na\r\n0\r\n\r\n", false, ""},
                      ChunkCase{"not_hex", "g\r\nabc\r\n0\r\n\r\n", false, ""},
                      ChunkCase{"negative", "-1\r\na\r\n0\r\n\r\n", false, ""},
                      ChunkCase{"empty_size", "\r\na\r\n0\r\n\r\n", false, ""},
                      ChunkCase{"bare_lf_size", "1\na\r\n0\r\n\r\n", false, ""},
                      ChunkCase{"data_longer_than_size", "1\r\nab\r\n0\r\n\r\n", false, ""},
                      ChunkCase{"huge_trailer", "1\r\na\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n", false, ""},
                      ChunkCase{"many_trailers", "1\r\na\r\n0\r\n" + [] {
                                  std::string s;
                                  // Makes the fields X-T0 to X-T1999, 22890 bytes in all: many
                                  // short trailers must be refused as well as a single huge one.
                                  for (int i = 0; i < 2000; ++i) s += "X-T" + std::to_string(i) + ": v\r\n";
                                  return s;
                                }() + "\r\n", false, ""},
                      ChunkCase{"bad_trailer", "1\r\na\r\n0\r\nnot a field\r\n\r\n", false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ChunkedBody, KeepsTrailersWhenAsked) {
  // true: the decoder keeps the trailers for trailers(), which is read below once the body is
  // done.
  BodyDecoder d(true);
  std::string in = "0\r\nX-Checksum: 42\r\n\r\n";
  std::size_t off = 0;
  for (;;) {
    auto step = d.decode(std::string_view(in).substr(off));
    ASSERT_FALSE(step.error);
    // Moves past what was consumed instead of erasing it; the next call gets the rest of the same
    // string.
    off += step.consumed;
    if (step.done) break;
  }
  EXPECT_EQ(d.trailers().get("x-checksum"), "42");
}

struct ResponseCase {
  const char* name;
  std::string bytes;
  // Whether the answer belongs to a HEAD request. The response bytes alone cannot tell, yet it
  // decides whether a body follows.
  bool headRequest;
  bool ok;
  // Compared only when a framing was found; in refused rows it is a filler.
  BodyKind kind;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ResponseTable : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseTable, FramesBackendAnswers) {
  const auto& c = GetParam();
  auto parsed = parseResponseHead(c.bytes);
  auto* p = std::get_if<ParsedHead<ResponseHead>>(&parsed);
  // A refused row may fail here, while its head is parsed, or below, when the framing is chosen;
  // either satisfies ok being false.
  if (!p) {
    EXPECT_FALSE(c.ok);
    return;
  }
  auto f = responseFraming(p->head, c.headRequest);
  ASSERT_EQ(f.ok(), c.ok);
  if (f) {
    EXPECT_EQ(f->kind, c.kind);
  }
}

// Backend answers get slightly more room than requests: a repeated Content-Length is accepted if
// the values agree, and with no length at all the body runs until the connection closes. A HEAD
// answer, a 204 and a 304 have no body, so the announced 30 bytes must not be waited for.
// Differing lengths, or gzip without chunked, are refused.
INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseTable,
    ::testing::Values(ResponseCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, true, BodyKind::Length},
                      ResponseCase{"same_length_twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", false, true, BodyKind::Length},
                      ResponseCase{"differing_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false, false, BodyKind::None},
                      ResponseCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, BodyKind::Chunked},
                      ResponseCase{"gzip_only", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, false, BodyKind::None},
                      ResponseCase{"until_close", "HTTP/1.1 200 OK\r\n\r\n", false, true, BodyKind::UntilClose},
                      ResponseCase{"no_reason", "HTTP/1.1 204\r\n\r\n", false, true, BodyKind::None},
                      ResponseCase{"head_request", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n", true, true, BodyKind::None},
                      ResponseCase{"not_modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 30\r\n\r\n", false, true, BodyKind::None},
                      ResponseCase{"garbage", "garbage\r\n\r\n", false, false, BodyKind::None},
                      ResponseCase{"short_code", "HTTP/1.1 20 OK\r\n\r\n", false, false, BodyKind::None},
                      ResponseCase{"cr_in_value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n", false, false, BodyKind::None}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sidecar::http
