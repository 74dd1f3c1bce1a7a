/*
 * Checks which header fields survive on the way to the backend and back, and which values may go
 * on the wire at all. Each test builds a head or a header list in memory and passes it to
 * outboundHead, removeHopByHop or validateHeaders, so no socket is involved. outboundHead returns
 * a new head, while removeHopByHop edits the list it is given. The tests share no state and can
 * run in any order.
 */
#include "http/header_policy.hpp"
#include "http/wire.hpp"

#include <gtest/gtest.h>

namespace sidecar::http {
namespace {

RequestHead inbound(std::initializer_list<std::pair<const char*, const char*>> fields) {
  RequestHead h;
  h.method = "GET";
  h.target = "/x";
  for (auto& [n, v] : fields) h.headers.add(n, v);
  return h;
}

// X-Private goes only because Connection names it, and "Te: gzip" goes because trailers is the one
// value that may stay. X-Forwarded-Port is not on the drop list, unlike its three siblings. The
// exact list at the end also pins the order and spelling of the survivors.
TEST(OutboundHead, DropsHopByHopAndForwardingHeaders) {
  auto out = outboundHead(inbound({{"Host", "n"},
                                   {"Connection", "keep-alive, X-Private"},
                                   {"X-Private", "secret"},
                                   {"Keep-Alive", "timeout=5"},
                                   {"Proxy-Connection", "keep-alive"},
                                   {"Proxy-Authorization", "Basic eA=="},
                                   {"Proxy-Authenticate", "x"},
                                   {"Te", "gzip"},
                                   {"Trailer", "X-T"},
                                   {"Transfer-Encoding", "chunked"},
                                   {"Upgrade", "websocket"},
                                   {"Forwarded", "for=1.2.3.4"},
                                   {"X-Forwarded-For", "1.2.3.4"},
                                   {"x-forwarded-host", "evil"},
                                   {"X-Forwarded-Proto", "http"},
                                   {"X-Forwarded-Port", "99"},
                                   {"Content-Length", "3"},
                                   {"Expect", "100-continue"},
                                   {"Accept", "*/*"}}));
  std::vector<std::string> names;
  for (const auto& f : out.headers.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Forwarded-Port", "Accept"}));
  EXPECT_EQ(out.versionMinor, 1);
}

// Tokens are matched without regard to case and cut down to what is supported: "gzip, Trailers"
// becomes "trailers", and "keep-alive, Upgrade" becomes "Upgrade".
TEST(OutboundHead, KeepsTeTrailersAndPutsAnUpgradeBack) {
  auto out = outboundHead(inbound({{"Host", "n"},
                                   {"TE", "gzip, Trailers"},
                                   {"Connection", "keep-alive, Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Key", "k"}}));
  EXPECT_EQ(out.headers.get("Te"), "trailers");
  EXPECT_EQ(out.headers.get("Connection"), "Upgrade");
  EXPECT_EQ(out.headers.get("Upgrade"), "websocket");
  EXPECT_EQ(out.headers.get("Sec-WebSocket-Key"), "k");
}

TEST(OutboundHead, AnUpgradeHeaderWithoutConnectionTokenIsNotAnUpgrade) {
  auto out = outboundHead(inbound({{"Host", "n"}, {"Upgrade", "websocket"}}));
  EXPECT_FALSE(out.headers.has("Upgrade"));
  EXPECT_FALSE(out.headers.has("Connection"));
}

TEST(ResponseHeaders, DropHopByHop) {
  Headers h;
  h.add("Connection", "close, X-Hop");
  h.add("X-Hop", "1");
  h.add("Transfer-Encoding", "chunked");
  h.add("Content-Type", "text/plain");
  removeHopByHop(h);
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.fields()[0].name, "Content-Type");
}

// Connection may occur more than once, and its names are trimmed and matched whole: "X-Named" is a
// prefix of all 2000 listed names, yet it must stay.
TEST(ResponseHeaders, NamedFieldsGoWhateverTheirCaseAndNumber) {
  Headers h;
  std::string named = "KEEP-alive";
  for (int i = 0; i < 2000; ++i) {
    named += ", X-Named-" + std::to_string(i);
    h.add("x-NAMED-" + std::to_string(i), "v");
  }
  h.add("Connection", named);
  h.add("connection", " x-extra ");
  h.add("X-Extra", "1");
  h.add("keep-alive", "timeout=5");
  h.add("X-Named", "not named");
  removeHopByHop(h);
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.fields()[0].name, "X-Named");
}

TEST(WireHeaders, RefuseValuesThatWouldStartANewLine) {
  // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
  // there and test a plain "a".
  for (std::string bad : {std::string("a\r\nSet-Cookie: x"), std::string("a\nb"), std::string("a\rb"),
                          std::string("a\0b", 3), std::string("a\x01"), std::string("a\x7f")}) {
    Headers h;
    h.add("Tailscale-User-Name", bad);
    EXPECT_FALSE(validateHeaders(h).ok()) << bad;
  }
  Headers ok;
  // A tab and the UTF-8 bytes above 0x7f are allowed, so display names outside ASCII get through.
  ok.add("Tailscale-User-Name", "Zoë\tTab ok");
  EXPECT_TRUE(validateHeaders(ok).ok());
  Headers badName;
  badName.add("Bad Name", "v");
  EXPECT_FALSE(validateHeaders(badName).ok());
}

}  // namespace
}  // namespace sidecar::http
