// The token check and the route table.

#include <gtest/gtest.h>

#include "auth.hpp"
#include "router.hpp"

namespace mirelo::testing {
namespace {

TEST(Auth, AcceptsOnlyTheExactBearerValue) {
  const Auth auth("s3cr\u00e9t");  // precomposed é
  const struct {
    const char* value;
    bool accepted;
  } cases[] = {
      {"Bearer s3cr\u00e9t", true},
      {"Bearer s3cre\u0301t", true},  // e + combining acute: canonically equivalent
      {"bearer s3cr\u00e9t", false},
      {"Bearer  s3cr\u00e9t", false},
      {"Bearer s3cr\u00e9", false},
      {"Bearer s3cr\u00e9tt", false},
      {"Basic s3cr\u00e9t", false},
      {"s3cr\u00e9t", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.acceptsValue(c.value), c.accepted) << c.value;

  HTTPRequest request;
  EXPECT_FALSE(auth.accepts(request));
  request.headers["authorization"] = "Bearer s3cr\u00e9t";
  EXPECT_TRUE(auth.accepts(request));
}

// Canonical equivalence only between texts: a token that is not UTF-8 is
// matched by its own bytes alone, never by what a lossy decoding makes of it.
TEST(Auth, TokensThatAreNotUTF8MatchOnlyTheirOwnBytes) {
  const struct {
    const char* token;
    const char* value;
    bool accepted;
  } cases[] = {
      {"tok\xff", "Bearer tok\xff", true},
      {"tok\xff", "Bearer tok\xfe", false},
      {"tok\xff", "Bearer tok\x80", false},
      {"tok\xff", "Bearer tok\xef\xbf\xbd", false},  // U+FFFD, what a lossy decoding makes of \xff
      {"tok\xff", "Bearer tok", false},
      {"tok\xef\xbf\xbd", "Bearer tok\xff", false},
      {"tok\xef\xbf\xbd", "Bearer tok\xef\xbf\xbd", true},
      {"caf\xc3\xa9", "Bearer cafe\xcc\x81", true},      // both text: canonically equivalent
      {"caf\xc3\xa9", "Bearer caf\xc3\xa9\xff", false},
      {"caf\xc3", "Bearer caf\xc3", true},                 // a cut sequence, byte for byte
      {"caf\xc3", "Bearer caf\xef\xbf\xbd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Auth(c.token).acceptsValue(c.value), c.accepted) << c.token << " / " << c.value;
  }
  HTTPRequest request;
  request.headers["authorization"] = "Bearer tok\xef\xbf\xbd";
  request.headerBytes["authorization"] = "Bearer tok\xff";
  EXPECT_TRUE(Auth("tok\xff").accepts(request));
  EXPECT_FALSE(Auth("tok\xef\xbf\xbd").accepts(request));
}

TEST(Auth, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  EXPECT_FALSE(constantTimeEqual(std::string_view("a\0", 2), "a"));
}

TEST(Router, MatchesMethodAndPathExactly) {
  const struct {
    const char* method;
    const char* path;
    const char* routedTo;  // nullptr: no route
  } cases[] = {
      {"GET", "/health", "/health"},
      {"GET", "/v1/models", "/v1/models"},
      {"POST", "/v1/chat/completions", "/v1/chat/completions"},
      {"get", "/health", nullptr},
      {"HEAD", "/health", nullptr},
      {"POST", "/health", nullptr},
      {"GET", "/v1/models/", nullptr},
      {"GET", "/Health", nullptr},
      {"GET", "/v1/chat/completions", nullptr},
      {"GET", "", nullptr},
      {"", "/", nullptr},
  };
  for (const auto& c : cases) {
    const Route* route = findRoute(c.method, c.path);
    if (c.routedTo == nullptr) {
      EXPECT_EQ(route, nullptr) << c.method << ' ' << c.path;
    } else {
      ASSERT_NE(route, nullptr) << c.method << ' ' << c.path;
      EXPECT_EQ(route->path, c.routedTo);
    }
  }
}

}  // namespace
}  // namespace mirelo::testing
