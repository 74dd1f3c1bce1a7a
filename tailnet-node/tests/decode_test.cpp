/*
 * Feeds literal JSON to the decoders for status, login profile, who-is and bus notifications, and
 * to the helpers for error bodies and state names, then checks the values or errors that come
 * back. No test shares state with another or needs a running daemon. Together they fix how lenient
 * decoding is: the null or missing optional fields tried here read as empty or absent, and extra
 * keys are passed over, while a field of the wrong type fails the whole answer.
 */
#include "decode.hpp"

#include <gtest/gtest.h>

namespace tailnet_node::detail {
namespace {

// Keys without an assertion, such as Health and the null Peer, are there to show that they do not
// disturb the decoding.
TEST(DecodeStatus, FullAnswerKeepsWhatIsRead) {
  auto s = decodeStatus(R"({
    "Version": "1.100.0", "BackendState": "Running", "TUN": true, "AuthURL": "",
    "TailscaleIPs": ["100.64.0.1", "fd7a:115c:a1e0::1"],
    "Self": {"ID": "n1", "DNSName": "box.tail1.ts.net.", "UserID": 1001,
             "TailscaleIPs": ["100.64.0.1"], "Tags": ["tag:ci"], "Online": true},
    "CertDomains": ["box.tail1.ts.net"],
    "CurrentTailnet": {"Name": "t", "MagicDNSSuffix": "tail1.ts.net", "MagicDNSEnabled": true},
    "Peer": null, "Health": ["x"]})");
  // Stops the test on an error, so the dereferences of s below run only on a decoded value.
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->backendState, "Running");
  EXPECT_TRUE(s->tun);
  // The top-level list has two addresses and Self has one, so this would fail if one list replaced
  // the other. The extra parentheses keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(s->tailscaleIPs, (std::vector<std::string>{"100.64.0.1", "fd7a:115c:a1e0::1"}));
  ASSERT_TRUE(s->self);
  EXPECT_EQ(s->self->dnsName, "box.tail1.ts.net.");
  EXPECT_EQ(s->self->userID, 1001);
  EXPECT_EQ(s->self->tags, std::vector<std::string>{"tag:ci"});
  EXPECT_EQ(s->certDomains, std::vector<std::string>{"box.tail1.ts.net"});
}

// Covers both ways a list can be lacking: TailscaleIPs and CertDomains are null, while Tags is
// left out of Self. All of them must read as empty lists.
TEST(DecodeStatus, BeforeLoginNullsReadAsEmpty) {
  auto s = decodeStatus(R"({"BackendState": "NeedsLogin", "TUN": false, "AuthURL": "https://login/x",
    "TailscaleIPs": null, "Self": {"DNSName": "", "UserID": 0, "TailscaleIPs": null},
    "CertDomains": null, "CurrentTailnet": null})");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->backendState, "NeedsLogin");
  EXPECT_EQ(s->authURL, "https://login/x");
  EXPECT_TRUE(s->tailscaleIPs.empty());
  // Self is present although its name is empty, so its presence alone does not mean that a login
  // took place.
  ASSERT_TRUE(s->self);
  EXPECT_TRUE(s->self->tags.empty());
  EXPECT_TRUE(s->certDomains.empty());
}

TEST(DecodeStatus, MissingSelfStaysAbsent) {
  auto s = decodeStatus(R"({"BackendState": "NoState"})");
  ASSERT_TRUE(s.ok());
  // An absent Self must stay distinguishable from one whose fields are empty, as in the test
  // above.
  EXPECT_FALSE(s->self);
}

TEST(DecodeStatus, MalformedAnswersAreErrors) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Messages are compared whole, so rewording one in the decoder breaks this table. Nested fields
  // are named without their parent, UserID rather than Self.UserID. The last number is 2^64 - 1:
  // an integer, but beyond the signed 64-bit maximum of 2^63 - 1, so it gets a different message
  // from 1.5.
  const Case cases[] = {
      {"", "decode status: invalid JSON"},
      {"[1]", "decode status: not a JSON object"},
      {R"({"BackendState": 6})", "decode status: field BackendState is not a string"},
      {R"({"TUN": "yes"})", "decode status: field TUN is not a boolean"},
      {R"({"CertDomains": "a.ts.net"})", "decode status: field CertDomains is not an array"},
      {R"({"CertDomains": [1]})", "decode status: field CertDomains is not an array of strings"},
      {R"({"Self": []})", "decode status: field Self is not an object"},
      {R"({"Self": {"UserID": 1.5}})", "decode status: field UserID is not an integer"},
      {R"({"Self": {"UserID": 18446744073709551615}})", "decode status: field UserID is not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto s = decodeStatus(c.body);
    ASSERT_FALSE(s.ok()) << c.body;
    EXPECT_EQ(s.error().message, c.message) << c.body;
  }
}

// ProfilePicURL is missing from the first profile and must read as an empty string.
TEST(DecodeProfile, FieldsAndOmittedPicture) {
  auto p = decodeLoginProfile(R"({"ID": "p1", "Name": "x", "UserProfile": {"ID": 1001,
      "LoginName": "owner@example.com", "DisplayName": "Dev Owner"}, "NodeID": "n"})");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->userProfile.id, 1001);
  EXPECT_EQ(p->userProfile.loginName, "owner@example.com");
  EXPECT_EQ(p->userProfile.displayName, "Dev Owner");
  EXPECT_EQ(p->userProfile.profilePicURL, "");

  // A profile with ID 0 and an empty login name decodes without error, so callers must look at the
  // fields to tell whether there is a user.
  auto empty = decodeLoginProfile(R"({"ID": "", "UserProfile": {"ID": 0, "LoginName": "", "DisplayName": ""}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->userProfile.loginName, "");
}

TEST(DecodeWhoIs, TaggedAndUntaggedNodes) {
  auto w = decodeWhoIs(R"({"Node": {"ID": 5, "Name": "ci.tail1.ts.net.", "Addresses": ["100.64.0.5/32"],
      "Tags": ["tag:ci", "tag:x"]}, "UserProfile": {"ID": 9, "LoginName": "tagged-devices",
      "DisplayName": "Tagged Devices", "ProfilePicURL": ""}, "CapMap": {"a": [1]}})");
  ASSERT_TRUE(w.ok()) << w.error().message;
  // The trailing dot of the name and the /32 of the address are kept as sent; callers that need a
  // bare host or IP must strip them.
  EXPECT_EQ(w->node.name, "ci.tail1.ts.net.");
  EXPECT_EQ(w->node.addresses, std::vector<std::string>{"100.64.0.5/32"});
  EXPECT_EQ(w->node.tags, (std::vector<std::string>{"tag:ci", "tag:x"}));
  EXPECT_EQ(w->userProfile.loginName, "tagged-devices");

  auto u = decodeWhoIs(R"({"Node": {"Name": "p.", "Addresses": []}, "UserProfile": {"LoginName": "a@b",
      "DisplayName": "A", "ProfilePicURL": "https://x/a.png"}})");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->node.tags.empty());
  EXPECT_EQ(u->userProfile.profilePicURL, "https://x/a.png");

  // Node is required, unlike its Tags: without it the answer is an error, even with a UserProfile
  // object present.
  auto noNode = decodeWhoIs(R"({"UserProfile": {}})");
  ASSERT_FALSE(noNode.ok());
  EXPECT_EQ(noNode.error().message, "decode whois: no Node");
}

TEST(DecodeNotification, LinesAsTheBusSendsThem) {
  // In the expected values nullopt means that the field was absent or null, which differs from a
  // present empty string.
  struct Case {
    const char* line;
    std::optional<std::string> err;
    std::optional<std::string> url;
    std::optional<int> state;
  };
  // Two edge cases matter here: state 17 passes through as a number without a range check, and an
  // empty BrowseToURL stays present instead of turning into nullopt.
  const Case cases[] = {
      {R"({"Version":"1.1","SessionID":"s","State":2,"BrowseToURL":"http://l/x","ErrMessage":null})", std::nullopt,
       "http://l/x", 2},
      {R"({"State":6})", std::nullopt, std::nullopt, 6},
      {R"({"ErrMessage":null,"BrowseToURL":null,"State":null,"NetMap":null,"Prefs":{"a":1}})", std::nullopt,
       std::nullopt, std::nullopt},
      {R"({"ErrMessage":"IPN bus consumer fell behind; closing watch"})",
       "IPN bus consumer fell behind; closing watch", std::nullopt, std::nullopt},
      {R"({"Health":{"x":1},"Unknown":[1,2]})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"State":17})", std::nullopt, std::nullopt, 17},
      {R"({"BrowseToURL":""})", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = decodeNotification(c.line);
    ASSERT_TRUE(n.ok()) << c.line << ": " << n.error().message;
    EXPECT_EQ(n->errMessage, c.err) << c.line;
    EXPECT_EQ(n->browseToURL, c.url) << c.line;
    // Converted to a plain int to compare with the table; an absent state stays nullopt and is not
    // confused with state 0.
    std::optional<int> st;
    if (n->state) st = static_cast<int>(*n->state);
    EXPECT_EQ(st, c.state) << c.line;
  }
}

TEST(DecodeNotification, WrongTypesAreErrors) {
  // 1e3 equals 1000 but is written as a floating-point number, so it is refused as a state. The
  // text null is valid JSON but not an object.
  for (const char* line : {R"({"State":"Running"})", R"({"ErrMessage":3})", R"({"State":1e3})", "{", "null"}) {
    EXPECT_FALSE(decodeNotification(line).ok()) << line;
  }
}

TEST(ErrorBodyText, PlainAndJSONBodies) {
  struct Case {
    const char* body;
    const char* text;
  };
  // Surrounding white space is trimmed. An Error string is returned with its JSON escapes undone,
  // and an object without Error comes back as its raw text.
  const Case cases[] = {
      {"no match for 1.2.3.4:5\n", "no match for 1.2.3.4:5"},
      {R"({"Error": "invalid domain \"x\"; must be one of [a]"})", R"(invalid domain "x"; must be one of [a])"},
      {R"({"Other": 1})", R"({"Other": 1})"},
      {"  \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorBodyText(c.body), c.text);
}

TEST(StateName, KnownAndUnknownNumbers) {
  EXPECT_EQ(stateName(State::NoState), "NoState");
  EXPECT_EQ(stateName(State::NeedsMachineAuth), "NeedsMachineAuth");
  EXPECT_EQ(stateName(State::Running), "Running");
  // Numbers without a name come back as decimal digits, so a state added by a newer daemon still
  // gives readable text.
  EXPECT_EQ(stateName(static_cast<State>(7)), "7");
  EXPECT_EQ(stateName(static_cast<State>(42)), "42");
}

}  // namespace
}  // namespace tailnet_node::detail
