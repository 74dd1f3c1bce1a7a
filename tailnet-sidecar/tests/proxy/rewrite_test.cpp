// The rewrite hook and the answers of the handlers, as values.
#include "proxy.hpp"

#include "http/header_policy.hpp"
#include "http/reverse_proxy.hpp"

#include <common/ascii.hpp>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

// Each row joins a base URL with a request's path and query into the target sent on. A slash
// ending the base and the one starting the path become one, so "/base/" with "/p" gives "/base/p".
// The base's query comes first, and "?" appears only when there is a query to carry.
TEST(JoinTarget, OneSlashAtTheSeamAndQueriesJoinedWithAmpersand) {
  struct Case {
    const char* basePath;
    const char* baseQuery;
    const char* path;
    const char* query;
    const char* want;
  };
  // The last two rows hold the rule that nothing is normalised: dot segments, double slashes,
  // percent escapes and even the malformed "%zz" come out as they went in.
  const Case cases[] = {
      {"", "", "/", "", "/"},
      {"", "", "/p", "a=1", "/p?a=1"},
      {"/base", "", "/p/x", "", "/base/p/x"},
      {"/base", "", "/", "", "/base/"},
      {"/base/", "", "/p", "", "/base/p"},
      {"/base/", "", "/", "", "/base/"},
      {"/base", "k=v", "/p", "", "/base/p?k=v"},
      {"/base", "k=v", "/p", "a=1&b=2", "/base/p?k=v&a=1&b=2"},
      {"", "", "/a/../b//c", "", "/a/../b//c"},
      {"/x", "", "/%2F%2e%2e", "q=%zz", "/x/%2F%2e%2e?q=%zz"},
  };
  for (const auto& c : cases) {
    URL u{"http", "127.0.0.1:1", c.basePath, c.baseQuery};
    EXPECT_EQ(joinTarget(u, c.path, c.query), c.want) << c.basePath << " + " << c.path;
  }
}

// The identity and secret fields are forged in mixed case, so a rewrite that matched names exactly
// would let some through. Host and Accept are ordinary fields that must survive.
http::RequestHead inbound() {
  http::RequestHead in;
  in.method = "GET";
  in.target = "/p?q=1";
  in.headers.add("Host", "node.devnet.ts.net");
  in.headers.add("tailscale-user-login", "forged");
  in.headers.add("TAILSCALE-USER-NAME", "forged");
  in.headers.add("Tailscale-User-Profile-Pic", "forged");
  in.headers.add("x-ovra-tailscale-secret", "forged");
  in.headers.add("Accept", "text/html");
  return in;
}

using Written = std::vector<std::pair<std::string, std::string>>;

// The fields as the backend gets them: the copy's own, then those added.
Written written(const http::ProxyRequest& pr) {
  // Order is kept because the caller compares the whole list, so a field that is duplicated, left
  // over or out of place fails the test.
  Written got;
  for (const auto& f : pr.out.headers.fields()) got.emplace_back(f.name, f.value);
  for (const auto& f : pr.added) got.emplace_back(f.name, f.value);
  return got;
}

TEST(RewriteRequest, ReplacesIdentityAndSetsForwarding) {
  auto in = inbound();
  std::vector<http::FieldView> added;
  http::ProxyRequest pr{in, http::outboundHead(in), added};
  Peer peer{"fd7a::1", {}};
  peer.whoIs.userProfile = {1, "owner@example.com", "Dev Owner", ""};
  // The base "/api" with query "v=2" meets the inbound "/p?q=1", which gives "/api/p?v=2&q=1".
  const RewriteSettings settings{URL{"http", "127.0.0.1:4724", "/api", "v=2"}, "sekret", "n.ts.net"};
  rewriteRequest(pr, peer, settings);
  EXPECT_EQ(pr.out.target, "/api/p?v=2&q=1");
  const auto got = written(pr);
  // The empty profile picture is still sent, as an empty value. X-Forwarded-Host takes the name
  // from the settings, while Host keeps what the client sent.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Accept", "text/html"},
      {"Host", "node.devnet.ts.net"},
      {"Tailscale-User-Login", "owner@example.com"},
      {"Tailscale-User-Name", "Dev Owner"},
      {"Tailscale-User-Profile-Pic", ""},
      {"X-Ovra-Tailscale-Secret", "sekret"},
      {"X-Forwarded-For", "fd7a::1"},
      {"X-Forwarded-Proto", "https"},
      {"X-Forwarded-Host", "n.ts.net"},
  };
  EXPECT_EQ(got, want);
}

TEST(RewriteRequest, TaggedPeerGetsOnlyTheSecretAndForwarding) {
  auto in = inbound();
  std::vector<http::FieldView> added;
  http::ProxyRequest pr{in, http::outboundHead(in), added};
  Peer peer{"127.0.0.5", {}};
  peer.whoIs.node.tags = {"tag:ci"};
  // A tagged node can still carry a login name. Setting one shows that the tags decide, not an
  // empty profile.
  peer.whoIs.userProfile.loginName = "tagged-devices";
  const RewriteSettings settings{URL{"http", "b:1", "", ""}, "sekret", "n.ts.net"};
  rewriteRequest(pr, peer, settings);
  std::vector<std::string> secrets;
  for (const auto& [name, value] : written(pr)) {
    // Names are compared without regard to case, so a forged field that survived in its own
    // spelling is caught too.
    for (auto identity : {"Tailscale-User-Login", "Tailscale-User-Name", "Tailscale-User-Profile-Pic"})
      EXPECT_FALSE(common::equalsIgnoringCase(name, identity)) << name;
    // Every match is collected, since a forged secret left beside the real one would make two.
    if (common::equalsIgnoringCase(name, "X-Ovra-Tailscale-Secret")) secrets.push_back(value);
  }
  EXPECT_EQ(secrets, std::vector<std::string>{"sekret"});
}

TEST(PlainError, IsTextWithALineFeedAndNosniff) {
  auto head = plainErrorHead(403);
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(plainErrorBody("cannot identify the Tailscale peer"), "cannot identify the Tailscale peer\n");
}

TEST(RedirectLocation, KeepsTheTargetAsSent) {
  EXPECT_EQ(redirectLocation("n.ts.net", "/a?b=1"), "https://n.ts.net/a?b=1");
  // A bare "?" with nothing after it is kept, and the escaped dots are not decoded.
  EXPECT_EQ(redirectLocation("n.ts.net", "/%2e%2e//x?"), "https://n.ts.net/%2e%2e//x?");
}

}  // namespace
}  // namespace sidecar
