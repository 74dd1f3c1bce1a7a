/*
 * Parses LocalAPI JSON into the node layer's records without letting parse errors escape as
 * exceptions. Each decoder first gets a JSON object from parseObject, then reads its members
 * through one Fields object, which turns absent or null members into empty values and notes the
 * first one of a wrong type. The record is returned only if no mismatch was noted, so values read
 * after a mismatch never reach the caller. errorBodyText stands apart: it has no failure result
 * and falls back to the trimmed text.
 */
#include "decode.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

namespace tailnet_node::detail {

namespace {

using json = nlohmann::json;

// Reads typed fields and remembers the first mismatch, so a decoder reads
// straight through and checks once at the end.
class Fields {
 public:
  // what names the answer in the error text, as in "decode status: field TUN is not a boolean".
  explicit Fields(std::string what) : what_(std::move(what)) {}

  std::string str(const json& obj, const char* key) {
    const json* v = find(obj, key);
    if (!v) return {};
    // The comma expression records the mismatch, then returns an empty value so that the decoder
    // can read on.
    if (!v->is_string()) return mismatch(key, "a string"), std::string();
    return v->get<std::string>();
  }

  std::optional<std::string> optStr(const json& obj, const char* key) {
    const json* v = find(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return mismatch(key, "a string"), std::nullopt;
    return v->get<std::string>();
  }

  bool boolean(const json& obj, const char* key) {
    const json* v = find(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) return mismatch(key, "a boolean"), false;
    return v->get<bool>();
  }

  // The parser stores non-negative integers as unsigned, so these are checked against the signed
  // maximum before the cast: 9223372036854775808 is refused instead of turning negative. A number
  // such as 1.0 is a float and counts as a mismatch.
  std::optional<std::int64_t> optInt(const json& obj, const char* key) {
    const json* v = find(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return mismatch(key, "a 64-bit integer"), std::nullopt;
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    if (!v->is_number_integer()) return mismatch(key, "an integer"), std::nullopt;
    return v->get<std::int64_t>();
  }

  // Absent and 0 look the same here; use optInt where the difference matters.
  std::int64_t integer(const json& obj, const char* key) { return optInt(obj, key).value_or(0); }

  std::vector<std::string> strings(const json& obj, const char* key) {
    std::vector<std::string> out;
    const json* v = find(obj, key);
    if (!v) return out;
    if (!v->is_array()) return mismatch(key, "an array"), out;
    for (const json& e : *v) {
      // One wrong element stops the reading. The elements gathered so far are returned, but ok()
      // is then false.
      if (!e.is_string()) return mismatch(key, "an array of strings"), out;
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // The member object, or nullptr when absent or null.
  const json* object(const json& obj, const char* key) {
    const json* v = find(obj, key);
    if (v && !v->is_object()) return mismatch(key, "an object"), nullptr;
    return v;
  }

  bool ok() const { return error_.empty(); }
  Error error() const { return Error{"decode " + what_ + ": " + error_}; }

 private:
  // The pointer leads into the parsed document, which must stay alive and unchanged while it is
  // used.
  static const json* find(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void mismatch(const char* key, const char* want) {
    // Later mismatches are ignored, so the order in which a decoder reads decides which field is
    // named.
    if (error_.empty()) error_ = std::string("field ") + key + " is not " + want;
  }

  std::string what_;
  std::string error_;
};

Result<json> parseObject(std::string_view text, const std::string& what) {
  // With exceptions off, bad input yields a discarded value, which has to be tested for before the
  // type.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error{"decode " + what + ": invalid JSON"};
  if (!doc.is_object()) return Error{"decode " + what + ": not a JSON object"};
  return doc;
}

UserProfile readUserProfile(Fields& f, const json* obj) {
  UserProfile p;
  // Null stands for an absent member as well as one of the wrong type; in the second case f
  // already holds the error.
  if (!obj) return p;
  p.id = f.integer(*obj, "ID");
  p.loginName = f.str(*obj, "LoginName");
  p.displayName = f.str(*obj, "DisplayName");
  p.profilePicURL = f.str(*obj, "ProfilePicURL");
  return p;
}

}  // namespace

Result<Status> decodeStatus(std::string_view body) {
  auto doc = parseObject(body, "status");
  if (!doc) return doc.error();
  Fields f("status");
  const json& j = *doc;
  Status s;
  s.backendState = f.str(j, "BackendState");
  s.tun = f.boolean(j, "TUN");
  s.authURL = f.str(j, "AuthURL");
  s.tailscaleIPs = f.strings(j, "TailscaleIPs");
  // Without a Self object s.self stays unset, which callers can tell from an entry with empty
  // fields.
  if (const json* self = f.object(j, "Self")) {
    SelfEntry e;
    e.dnsName = f.str(*self, "DNSName");
    e.userID = f.integer(*self, "UserID");
    e.tailscaleIPs = f.strings(*self, "TailscaleIPs");
    e.tags = f.strings(*self, "Tags");
    s.self = std::move(e);
  }
  s.certDomains = f.strings(j, "CertDomains");
  if (!f.ok()) return f.error();
  return s;
}

Result<LoginProfile> decodeLoginProfile(std::string_view body) {
  auto doc = parseObject(body, "login profile");
  if (!doc) return doc.error();
  Fields f("login profile");
  LoginProfile p;
  p.userProfile = readUserProfile(f, f.object(*doc, "UserProfile"));
  if (!f.ok()) return f.error();
  return p;
}

Result<WhoIs> decodeWhoIs(std::string_view body) {
  auto doc = parseObject(body, "whois");
  if (!doc) return doc.error();
  Fields f("whois");
  const json* node = f.object(*doc, "Node");
  // Only a Node that is absent or null is reported here. One of the wrong type has made ok() false
  // and gets the more exact field error below.
  if (!node && f.ok()) return Error{"decode whois: no Node"};
  WhoIs w;
  if (node) {
    w.node.name = f.str(*node, "Name");
    w.node.addresses = f.strings(*node, "Addresses");
    w.node.tags = f.strings(*node, "Tags");
  }
  w.userProfile = readUserProfile(f, f.object(*doc, "UserProfile"));
  if (!f.ok()) return f.error();
  return w;
}

Result<Notification> decodeNotification(std::string_view line) {
  auto doc = parseObject(line, "notification");
  if (!doc) return doc.error();
  Fields f("notification");
  Notification n;
  // Read as optional so that an absent member differs from an empty string.
  n.errMessage = f.optStr(*doc, "ErrMessage");
  n.browseToURL = f.optStr(*doc, "BrowseToURL");
  if (auto st = f.optInt(*doc, "State")) {
    // Checked before the cast, which could otherwise fold a large number onto an unrelated state.
    // The cast does not check that the number names a known state.
    if (*st < std::numeric_limits<int>::min() || *st > std::numeric_limits<int>::max())
      return Error{"decode notification: State out of range"};
    n.state = static_cast<State>(*st);
  }
  if (!f.ok()) return f.error();
  return n;
}

std::string errorBodyText(std::string_view body) {
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string();
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
  };
  // {"Error":" denied\n"} gives "denied". Broken JSON, or an object without a string "Error",
  // falls through and is returned whole, trimmed.
  if (!body.empty() && body.front() == '{') {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_object()) {
      auto it = doc.find("Error");
      if (it != doc.end() && it->is_string()) return trim(it->get<std::string>());
    }
  }
  return trim(body);
}

}  // namespace tailnet_node::detail
