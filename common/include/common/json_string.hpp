#pragma once
// JSON string literals (RFC 8259 §7). Both programs write JSON by hand; the
// escaping rules differ between them only in the options below.

#include <string>
#include <string_view>

namespace common {

struct JSONStringStyle {
  // Write "/" as "\/" (the model server's platform writer does).
  bool escapeSlash = false;
  // Write U+2028 and U+2029 as escapes, so that the text is also valid
  // JavaScript (the sidecar's event lines).
  bool escapeLineSeparators = false;
};

// Appends `text` quoted and escaped. Quote, backslash and control characters
// are escaped; each byte that is not part of valid UTF-8 becomes \ufffd, so
// the output is always valid JSON.
void appendJSONString(std::string& out, std::string_view text, JSONStringStyle style = {});

}  // namespace common
