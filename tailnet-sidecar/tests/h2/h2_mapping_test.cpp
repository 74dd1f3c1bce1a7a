// The mapping between HTTP/2 fields and the HTTP/1.1 exchange, as tables.
#include "http/h2_mapping.hpp"

#include <gtest/gtest.h>

namespace sidecar::testing {
namespace {

using http::BodyKind;
using http::H2Fields;
using http::H2Refusal;
using http::H2Request;

// The method must stay the first field, because the mapping test reads it back by index.
H2Fields base(std::string method = "GET") {
  return {{":method", std::move(method)}, {":scheme", "https"}, {":authority", "node.ts.net"}, {":path", "/p?q=1"}};
}

// Works on its own copy and appends, so repeated names stay separate and keep the order in which
// they were given.
H2Fields with(H2Fields f, std::initializer_list<std::pair<std::string, std::string>> more) {
  f.insert(f.end(), more);
  return f;
}

TEST(H2Mapping, RequestsBecomeHTTP11Heads) {
  struct Case {
    const char* name;
    H2Fields fields;
    bool endStream;
    BodyKind body;
    std::vector<std::pair<std::string, std::string>> expect;  // fields of the head, in order
  };
  const Case cases[] = {
      {"get", base(), true, BodyKind::None, {{"Host", "node.ts.net"}}},
      {"authority wins over host", with(base(), {{"host", "other"}}), true, BodyKind::None, {{"Host", "node.ts.net"}}},
      {"cookies joined", with(base(), {{"cookie", "a=1"}, {"x", "1"}, {"cookie", "b=2"}}), true, BodyKind::None,
       {{"Host", "node.ts.net"}, {"x", "1"}, {"cookie", "a=1; b=2"}}},
      {"repeated fields stay apart", with(base(), {{"accept", "a"}, {"accept", "b"}}), true, BodyKind::None,
       {{"Host", "node.ts.net"}, {"accept", "a"}, {"accept", "b"}}},
      {"length", with(base("POST"), {{"content-length", "5"}}), false, BodyKind::Length,
       {{"Host", "node.ts.net"}, {"Content-Length", "5"}}},
      {"no length: chunked", base("POST"), false, BodyKind::Chunked,
       {{"Host", "node.ts.net"}, {"Transfer-Encoding", "chunked"}}},
      {"websocket", with(base("CONNECT"), {{":protocol", "websocket"}, {"sec-websocket-version", "13"}}), false,
       BodyKind::None,
       {{"Host", "node.ts.net"},
        {"sec-websocket-version", "13"},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = c.fields;  // the mapping moves names and values out
    auto mapped = http::requestFromH2(fields, c.endStream, "k");
    ASSERT_TRUE(std::holds_alternative<H2Request>(mapped));
    const auto& req = std::get<H2Request>(mapped);
    EXPECT_EQ(req.head.method, std::string(c.name) == std::string("websocket") ? "GET" : c.fields[0].second);
    EXPECT_EQ(req.head.target, "/p?q=1");
    EXPECT_EQ(req.framing.kind, c.body);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : req.head.headers.fields()) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, c.expect);
  }
}

TEST(H2Mapping, RequestsThatCannotBeMappedAreRefused) {
  H2Fields noAuthority = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}};
  const std::pair<H2Fields, int> cases[] = {
      {with(base("CONNECT"), {}), 405},
      {with(base("CONNECT"), {{":protocol", "h3-tunnel"}}), 501},
      {noAuthority, 400},
      {with(base("POST"), {{"content-length", "5"}, {"content-length", "6"}}), 400},
      {with(base("POST"), {{"content-length", "5x"}}), 400},
  };
  for (const auto& [given, status] : cases) {
    auto fields = given;
    auto mapped = http::requestFromH2(fields, false, "k");
    ASSERT_TRUE(std::holds_alternative<H2Refusal>(mapped)) << status;
    EXPECT_EQ(std::get<H2Refusal>(mapped).status, status);
  }
}

TEST(H2Mapping, AnswersLoseConnectionSpecificFields) {
  http::ResponseHead head;
  head.status = 101;
  for (auto [n, v] : {std::pair{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Keep-Alive", "5"},
                      {"Transfer-Encoding", "chunked"}, {"Proxy-Connection", "x"}, {"TE", "trailers"},
                      {"Sec-WebSocket-Accept", "abc"}, {"Content-Length", "0"}, {"X-Kept", "1"}})
    head.headers.add(n, v);
  EXPECT_EQ(http::responseToH2(head, true), (H2Fields{{":status", "200"}, {"x-kept", "1"}}));
  head.status = 404;
  EXPECT_EQ(http::responseToH2(head, false),
            (H2Fields{{":status", "404"}, {"sec-websocket-accept", "abc"}, {"content-length", "0"}, {"x-kept", "1"}}));
  // Into the list an earlier answer used: nothing of that answer is left.
  H2Fields reused = {{":status", "200"}, {"x-earlier", "1"}, {"set-cookie", "a=1"}};
  http::responseToH2(head, false, reused);
  EXPECT_EQ(reused, http::responseToH2(head, false));
}

}  // namespace
}  // namespace sidecar::testing
