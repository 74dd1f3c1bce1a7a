/*
 * Runs parseURL() over a table of inputs and compares either the stored parts or the exact error
 * text. Each URLCase becomes a test of its own, named after its first field. The error texts are
 * part of what is checked, so rewording one in the parser means changing its row here.
 */
#include "url.hpp"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

// An empty error means the input must parse; otherwise only the error is compared and the four
// parts are left empty.
struct URLCase {
  const char* name;
  std::string in;
  std::string scheme, host, path, query;  // when it parses
  std::string error;                      // when it does not
};

class ParseURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(ParseURLTest, LikeGo) {
  const auto& c = GetParam();
  auto u = parseURL(c.in);
  if (!c.error.empty()) {
    // Fatal on purpose: error() may be read only when there is no value, and the fields below only
    // when there is one.
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().message, c.error);
    return;
  }
  ASSERT_TRUE(u.ok()) << u.error().message;
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->rawQuery, c.query);
}

// Names have to be unique and made of letters, digits and underscores, as they become part of the
// test names. The accepted rows also pin what is kept raw: the host keeps its case and port, and
// "%2F" in a path isn't decoded. In the control character rows the hex escape has to end the
// literal, because any hex digit after it would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    URL, ParseURLTest,
    ::testing::Values(
        URLCase{"http_port", "http://127.0.0.1:4724", "http", "127.0.0.1:4724", "", "", ""},
        URLCase{"scheme_lowered_host_not", "HTTPS://Example.COM/Base/%2F?a=1&b", "https", "Example.COM", "/Base/%2F", "a=1&b", ""},
        URLCase{"ipv6", "http://[::1]:8080/x", "http", "[::1]:8080", "/x", "", ""},
        URLCase{"userinfo_dropped", "http://u:p@h/", "http", "h", "/", "", ""},
        URLCase{"fragment_dropped", "http://h/p#frag", "http", "h", "/p", "", ""},
        URLCase{"no_host", "http://", "http", "", "", "", ""},
        URLCase{"opaque_localhost", "localhost:4724", "localhost", "", "", "", ""},
        URLCase{"ftp", "ftp://x", "ftp", "x", "", "", ""},
        URLCase{"relative", "/just/a/path", "", "", "/just/a/path", "", ""},
        URLCase{"bad_query_escape_passes", "http://h/?q=%zz", "http", "h", "/", "q=%zz", ""},
        URLCase{"no_scheme_ip_port", "127.0.0.1:4724", "", "", "", "", "first path segment in URL cannot contain colon"},
        URLCase{"missing_scheme", "://x", "", "", "", "", "missing protocol scheme"},
        URLCase{"control_char", "http://h/\x01", "", "", "", "", "net/url: invalid control character in URL"},
        URLCase{"del", "http://h/\x7f", "", "", "", "", "net/url: invalid control character in URL"},
        URLCase{"bad_path_escape", "http://h/%zz", "", "", "", "", "invalid URL escape \"%zz\""},
        URLCase{"short_escape", "http://h/%2", "", "", "", "", "invalid URL escape \"%2\""},
        URLCase{"missing_bracket", "http://[::1", "", "", "", "", "missing ']' in host"},
        URLCase{"port_not_numeric", "http://h:abc/", "", "", "", "", "invalid port \":abc\" after host"},
        URLCase{"port_after_v6", "http://[::1]x/", "", "", "", "", "invalid port \"x\" after host"},
        URLCase{"space_in_host", "http://a b/", "", "", "", "", "invalid character \" \" in host name"},
        URLCase{"ascii_escape_in_host", "http://a%41/", "", "", "", "", "invalid URL escape \"%41\""},
        URLCase{"bad_userinfo", "http://a b@h/", "", "", "", "", "net/url: invalid userinfo"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sidecar
