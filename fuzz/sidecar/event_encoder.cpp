// The event encoder and the emitter's log path over arbitrary text. Beyond
// "no crash": every event is exactly one line (one trailing line feed, no
// other raw line feed, no raw control character and no raw U+2028/U+2029),
// valid JSON with its keys in record order, and it decodes back to the input
// text, each byte that is not part of valid UTF-8 read as U+FFFD.
//
// Input: byte 0 picks the event kind; the rest is split into the texts.
#include "events.hpp"

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

void require(bool condition) {
  if (!condition) std::abort();
}

// The text a JSON reader must get back: valid sequences as they are, every
// other byte alone as U+FFFD (ICU's strict decoder decides validity).
std::string expectedText(std::string_view s) {
  std::string out;
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      i = start + 1;
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// One line of valid JSON text, nothing raw that could break a line reader.
json checkLine(const std::string& line) {
  require(!line.empty() && line.back() == '\n');
  require(line.find('\n') == line.size() - 1);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    require(c >= 0x20);
  }
  require(line.find("\xE2\x80\xA8") == std::string::npos && line.find("\xE2\x80\xA9") == std::string::npos);
  json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
  require(!doc.is_discarded() && doc.is_object());
  return doc;
}

std::vector<std::string> keys(const json& doc) {
  std::vector<std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (data[0] % 3) {
    case 0: {
      // The emitter's log: every trailing line feed goes, inner ones stay.
      std::vector<std::string> lines;
      sidecar::Emitter emitter([&lines](std::string_view line) -> tailnet_node::Result<void> {
        lines.emplace_back(line);
        return {};
      });
      emitter.log(text);
      require(lines.size() == 1);
      json doc = checkLine(lines[0]);
      require(keys(doc) == std::vector<std::string>({"event", "message"}));
      std::string_view trimmed = text;
      while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
      require(doc["event"] == "log" && doc["message"] == expectedText(trimmed));
      break;
    }
    case 1: {
      sidecar::SimpleStatusEvent e{"status", "needs-login", std::string(text)};
      json doc = checkLine(sidecar::encodeEvent(e));
      if (text.empty()) {
        require(keys(doc) == std::vector<std::string>({"event", "state"}));
      } else {
        require(keys(doc) == std::vector<std::string>({"event", "state", "authUrl"}));
        require(doc["authUrl"] == expectedText(text));
      }
      break;
    }
    default: {
      // Six texts cut at NUL bytes: hostname, DNS name, login, display name, url, one IP.
      std::vector<std::string> parts;
      std::size_t from = 0;
      for (int k = 0; k < 5; ++k) {
        auto cut = text.find('\0', from);
        if (cut == std::string_view::npos) cut = text.size();
        parts.emplace_back(text.substr(from, cut - from));
        from = std::min(text.size(), cut + 1);
      }
      parts.emplace_back(text.substr(from));
      sidecar::NodeStatusEvent e{"status", "running", {parts[0], parts[1], {parts[5]}, parts[2], parts[3]}, parts[4]};
      json doc = checkLine(sidecar::encodeEvent(e));
      std::vector<std::string> want = {"event", "state", "hostname", "dnsName", "ips", "loginName", "displayName"};
      if (!parts[4].empty()) want.push_back("url");
      require(keys(doc) == want);
      require(doc["hostname"] == expectedText(parts[0]) && doc["dnsName"] == expectedText(parts[1]));
      require(doc["loginName"] == expectedText(parts[2]) && doc["displayName"] == expectedText(parts[3]));
      require(doc["ips"].is_array() && doc["ips"].size() == 1 && doc["ips"][0] == expectedText(parts[5]));
      if (!parts[4].empty()) require(doc["url"] == expectedText(parts[4]));
      break;
    }
  }
  return 0;
}
