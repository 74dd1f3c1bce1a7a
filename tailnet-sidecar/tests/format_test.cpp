/*
 * Checks the text helpers against Go's conventions: quote() through a table of inputs, then
 * format() and errorf() through direct comparisons. The last test covers verbs and arguments that
 * do not match, which must show up inside the result.
 */
#include "format.hpp"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

struct QuoteCase {
  const char* name;
  // A std::string can hold a NUL: the control-character case passes a length of 3, since its
  // literal would otherwise end at the first byte.
  std::string in;
  std::string want;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, LikeGo) { EXPECT_EQ(quote(GetParam().in), GetParam().want); }

// Expected texts are Go's strconv.Quote outputs.
INSTANTIATE_TEST_SUITE_P(
    Format, QuoteTest,
    ::testing::Values(
        QuoteCase{"plain", "127.0.0.1:4724", R"("127.0.0.1:4724")"},
        QuoteCase{"empty", "", R"("")"},
        QuoteCase{"quotes_backslash", R"(a"b\c'd)", R"("a\"b\\c'd")"},
        QuoteCase{"named_controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"other_controls_del", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        QuoteCase{"invalid_bytes", "a\xff\xc3", R"("a\xff\xc3")"},
        QuoteCase{"surrogate_bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"printable_unicode", "grüße 日本 😀 é", "\"grüße 日本 😀 é\""},
        QuoteCase{"nbsp_not_printable", "a\u00a0b", R"("a\u00a0b")"},
        QuoteCase{"ideographic_space", "\u3000", R"("\u3000")"},
        QuoteCase{"line_separator", "\u2028", R"("\u2028")"},
        QuoteCase{"c1_control", "\u0085", R"("\u0085")"},
        QuoteCase{"format_char_zwj", "\u200d", R"("\u200d")"},
        QuoteCase{"bom", "\ufeff", R"("\ufeff")"},
        QuoteCase{"private_use", "\ue000", R"("\ue000")"},
        QuoteCase{"tag_char_above_bmp", "\U000e0001", R"("\U000e0001")"},
        QuoteCase{"unassigned", "\u0378", R"("\u0378")"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Format, Verbs) {
  const tailnet_node::Error cause{"connection refused"};
  EXPECT_EQ(format("%s must be set", "OVRA_TAILSCALE_SECRET"), "OVRA_TAILSCALE_SECRET must be set");
  EXPECT_EQ(format("user id %d", std::int64_t{-42}), "user id -42");
  // The largest 64-bit unsigned value, which would print as -1 if it passed through a signed type.
  EXPECT_EQ(format("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(format("%v / %v / %v", cause, 7, true), "connection refused / 7 / true");
  // The quote inside the argument is escaped by %q, and %w prints the error's message.
  EXPECT_EQ(format("--backend %q is not a URL: %w", "a\"b", cause),
            "--backend \"a\\\"b\" is not a URL: connection refused");
  // The doubled percent sign uses up no argument, so "x" still goes to %s.
  EXPECT_EQ(format("100%% %s", "x"), "100% x");
  EXPECT_EQ(errorf("listen on tailnet :443: %w", cause).message, "listen on tailnet :443: connection refused");
}

// A mismatch neither throws nor drops text: a wrong type or missing argument is noted where its
// verb stood, and a surplus argument at the end.
TEST(Format, MismatchesShowInline) {
  EXPECT_EQ(format("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(format("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(format("%s", "a", 5), "a%!(EXTRA int=5)");
  // %w accepts only errors, so a plain string is reported as a mismatch.
  EXPECT_EQ(format("%w", "plain"), "%!w(string=plain)");
  EXPECT_EQ(format("tail %"), "tail %!(NOVERB)");
}

}  // namespace
}  // namespace sidecar
