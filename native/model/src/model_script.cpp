/*
 * Reads a JSON script with a model's availability, context size and reply rules into a
 * ModelScript. readModelScript loads the whole file and hands its text to parseModelScript, which
 * parses it and lets ScriptReader check the document from the outer object down to single rules.
 * Reading stops at the first problem, and each failure message is built by fail, which names the
 * script's origin. Absent keys leave the defaults in place and unknown keys are ignored.
 */
#include "model/model_script.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace model {
namespace {

using Json = nlohmann::ordered_json;

// The caller prints the error as one line, whatever the path holds.
std::string oneLine(std::string_view text) {
  std::string out(text);
  // Control characters become question marks, so a line feed between a and b gives a?b. The cast
  // matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and be
  // replaced too.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

class ScriptReader {
 public:
  explicit ScriptReader(std::string_view origin) : origin_(origin) {}

  // Returns the bare error wrapper, which converts to a Result of any value type, so functions
  // with different results can all return it directly.
  common::Unexpected<std::string> fail(std::string_view problem) const {
    return common::unexpected(oneLine("model script \"" + std::string(origin_) + "\": " + std::string(problem)));
  }

  // The word "available" returns the default Availability untouched. Any other string means
  // unavailable: the word is kept as reasonText, and one not listed here maps to other instead of
  // failing.
  common::Result<Availability, std::string> availability(const Json& v) const {
    if (!v.is_string()) return fail("\"availability\" must be a string");
    const auto word = v.get<std::string>();
    Availability a;
    if (word == "available") return a;
    a.available = false;
    a.reasonText = word;
    if (word == "deviceNotEligible") a.reason = UnavailableReason::deviceNotEligible;
    else if (word == "appleIntelligenceNotEnabled") a.reason = UnavailableReason::appleIntelligenceNotEnabled;
    else if (word == "modelNotReady") a.reason = UnavailableReason::modelNotReady;
    else a.reason = UnavailableReason::other;
    return a;
  }

  // The text in at is the place in the document, such as "replies"[2], and starts each message
  // about this rule.
  common::Result<ReplyRule, std::string> rule(const Json& v, const std::string& at) const {
    if (!v.is_object()) return fail(at + " must be an object");
    ReplyRule r;
    // Returns an error message, or nullopt on success; a missing key is a success and leaves the
    // field empty.
    auto str = [&](const char* key, std::optional<std::string>& into) -> std::optional<std::string> {
      if (!v.contains(key)) return std::nullopt;
      const auto& x = v.at(key);
      if (!x.is_string()) return fail(at + ".\"" + key + "\" must be a string").error;
      into = x.get<std::string>();
      return std::nullopt;
    };
    // Pairs each key with the address of its field. The first pair is spelled out because the type
    // of the whole list is deduced from it.
    for (auto [key, into] : {std::pair{"match", &r.match}, {"text", &r.text}, {"error", &r.error}}) {
      if (auto e = str(key, *into)) return common::unexpected(std::move(*e));
    }
    if (v.contains("snapshots")) {
      const auto& s = v.at("snapshots");
      // An empty list is accepted; a single element that is not a string rejects the whole list.
      bool ok = s.is_array();
      if (ok) {
        for (const auto& x : s) ok = ok && x.is_string();
      }
      if (!ok) return fail(at + ".\"snapshots\" must be a list of strings");
      r.snapshots = s.get<std::vector<std::string>>();
    }
    // Any JSON value is taken as it is, null included.
    if (v.contains("content")) r.content = v.at("content");
    if (v.contains("toolCalls")) {
      const auto& calls = v.at("toolCalls");
      if (!calls.is_array()) return fail(at + ".\"toolCalls\" must be a list");
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        const auto cat = at + ".\"toolCalls\"[" + std::to_string(i) + "]";
        // The order counts: at throws for a missing key or a value that is not an object, so the
        // earlier tests must come first.
        if (!c.is_object() || !c.contains("name") || !c.at("name").is_string()) {
          return fail(cat + " must be an object with a string \"name\"");
        }
        // A call without arguments gets an empty object; given arguments are not checked for their
        // type.
        r.toolCalls.push_back({c.at("name").get<std::string>(),
                               c.contains("arguments") ? c.at("arguments") : Json::object()});
      }
    }
    if (v.contains("delayMs")) {
      const auto& d = v.at("delayMs");
      // Numbers written as 1.5 or 1e3 parse as floating point and are refused. An integer above
      // the int64 range turns negative in the conversion and is refused as well.
      if (!d.is_number_integer() || d.get<std::int64_t>() < 0) {
        return fail(at + ".\"delayMs\" must be a non-negative integer");
      }
      r.delayMs = d.get<std::int64_t>();
    }
    return r;
  }

  common::Result<ModelScript, std::string> script(const Json& doc) const {
    if (!doc.is_object()) return fail("the script must be a JSON object");
    ModelScript s;
    if (doc.contains("availability")) {
      auto a = availability(doc.at("availability"));
      if (!a) return common::unexpected(std::move(a).error());
      s.availability = std::move(*a);
    }
    if (doc.contains("contextSize")) {
      const auto& c = doc.at("contextSize");
      // Unsigned: non-negative integers parse as unsigned and may exceed int64.
      if (!c.is_number_integer() || (c.is_number_unsigned() && c.get<std::uint64_t>() > INT64_MAX) ||
          c.get<std::int64_t>() <= 0) {
        return fail("\"contextSize\" must be a positive integer");
      }
      // The value lies between 1 and INT64_MAX here, so the conversion loses nothing.
      s.contextSize = c.get<std::int64_t>();
    }
    if (doc.contains("replies")) {
      const auto& replies = doc.at("replies");
      if (!replies.is_array()) return fail("\"replies\" must be a list of rules");
      for (std::size_t i = 0; i < replies.size(); ++i) {
        auto r = rule(replies[i], "\"replies\"[" + std::to_string(i) + "]");
        if (!r) return common::unexpected(std::move(r).error());
        s.replies.push_back(std::move(*r));
      }
    }
    return s;
  }

 private:
  // Only a view: the string given as origin must outlive the reader.
  std::string_view origin_;
};

}  // namespace

// The origin serves only to name the script in messages; nothing is opened here.
common::Result<ModelScript, std::string> parseModelScript(std::string_view text, std::string_view origin) {
  ScriptReader reader(origin);
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The library's message says where the text went wrong.
    return reader.fail(std::string("not valid JSON: ") + e.what());
  }
  return reader.script(doc);
}

common::Result<ModelScript, std::string> readModelScript(const std::string& path) {
  ScriptReader reader(path);
  // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reader.fail(std::string("cannot be read: ") + std::strerror(errno));
  std::string text;
  char buf[65536];
  // A read may return fewer bytes than asked for, so only a count of 0 marks the end of the file.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return reader.fail(std::string("cannot be read: ") + std::strerror(err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseModelScript(text, path);
}

}  // namespace model
