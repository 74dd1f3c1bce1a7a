/*
 * Runs each table row through appendJSONString into a fresh string and compares the exact bytes,
 * surrounding quotes included.
 */
#include "common/json_string.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

struct Case {
  const char* name;
  // A std::string instead of a char pointer, so that the controls row keeps its trailing NUL
  // through the explicit length of 3.
  std::string input;
  JSONStringStyle style;
  std::string expected;
};

TEST(JSONString, Table) {
  const Case cases[] = {
      {"plain", "abc", {}, R"("abc")"},
      {"quote and backslash", "a\"b\\c", {}, R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", {}, R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\0", 3), {}, R"("\u0001\u001f\u0000")"},
      {"slash kept", "a/b", {}, R"("a/b")"},
      {"slash escaped", "a/b", {.escapeSlash = true}, R"("a\/b")"},
      {"line separator kept", "\xE2\x80\xA8", {}, "\"\xE2\x80\xA8\""},
      {"line separators escaped", "\xE2\x80\xA8\xE2\x80\xA9", {.escapeLineSeparators = true}, R"("\u2028\u2029")"},
      {"valid multibyte", "h\xC3\xA9 \xF0\x9F\x98\x80", {}, "\"h\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xFF" "b", {}, R"("a\ufffdb")"},
      {"cut sequence", "a\xE2\x82", {}, R"("a\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", {}, R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", {}, R"("\ufffd\ufffd")"},
      {"delete passes", "\x7f", {}, "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.input, c.style);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace common
