/*
 * Feeds a table of command lines to FlagSet::parse and compares the outcome, the complaint and the
 * flag values with those expected. A separate test pins the exact usage text. Each case builds its
 * own FlagSet, so no values carry over between rows.
 */
#include "flags.hpp"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

struct FlagCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  // Compared for every row, so it must be empty when parsing succeeds or help is asked for.
  std::string complaint;
  std::string hostname;  // after a successful parse
  bool version;
};

class FlagParseTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagParseTest, LikeConventionalParser) {
  const auto& c = GetParam();
  FlagSet f("prog");
  // The flag functions return pointers that are read only after parse() has filled in the values.
  const auto* hostname = f.stringFlag("hostname", "", "h");
  const auto* version = f.boolFlag("version", false, "v");
  const auto r = f.parse(c.args);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.complaint, c.complaint);
  // On failure or help the expected values in the row are mere fillers and are not compared.
  if (c.outcome == FlagSet::Outcome::parsed) {
    EXPECT_EQ(*hostname, c.hostname);
    EXPECT_EQ(*version, c.version);
  }
}

using O = FlagSet::Outcome;
// A string flag takes the next word whatever it looks like, so "-hostname -version" sets the host
// name to "-version". A boolean takes a value only after "=": in "-version false -hostname x" the
// word "false" ends parsing and the host name stays empty. Complaints name the flag with one dash
// even when two were typed.
INSTANTIATE_TEST_SUITE_P(
    Flags, FlagParseTest,
    ::testing::Values(
        FlagCase{"none", {}, O::parsed, "", "", false},
        FlagCase{"separate_value", {"-hostname", "mac"}, O::parsed, "", "mac", false},
        FlagCase{"two_dashes_equals", {"--hostname=mac"}, O::parsed, "", "mac", false},
        FlagCase{"value_starting_with_dash", {"-hostname", "-version"}, O::parsed, "", "-version", false},
        FlagCase{"value_verbatim", {"-hostname= a b "}, O::parsed, "", " a b ", false},
        FlagCase{"empty_value", {"-hostname="}, O::parsed, "", "", false},
        FlagCase{"bool_alone", {"-version"}, O::parsed, "", "", true},
        FlagCase{"bool_false", {"-version=false", "-hostname", "x"}, O::parsed, "", "x", false},
        FlagCase{"bool_T", {"--version=T"}, O::parsed, "", "", true},
        FlagCase{"bool_stops_at_separate_word", {"-version", "false", "-hostname", "x"}, O::parsed, "", "", true},
        FlagCase{"stops_at_non_flag", {"x", "-port"}, O::parsed, "", "", false},
        FlagCase{"stops_at_lone_dash", {"-", "-port"}, O::parsed, "", "", false},
        FlagCase{"double_dash_consumed", {"-hostname", "a", "--", "-port"}, O::parsed, "", "a", false},
        FlagCase{"last_wins", {"-hostname", "a", "-hostname", "b"}, O::parsed, "", "b", false},
        FlagCase{"unknown", {"-port", "1"}, O::failed, "flag provided but not defined: -port", "", false},
        FlagCase{"unknown_two_dashes", {"--port=1"}, O::failed, "flag provided but not defined: -port", "", false},
        FlagCase{"needs_argument", {"--hostname"}, O::failed, "flag needs an argument: -hostname", "", false},
        FlagCase{"bad_bool", {"-version=maybe"}, O::failed, "invalid boolean value \"maybe\" for -version: parse error", "", false},
        FlagCase{"three_dashes", {"---x"}, O::failed, "bad flag syntax: ---x", "", false},
        FlagCase{"equals_first", {"-=x"}, O::failed, "bad flag syntax: -=x", "", false},
        FlagCase{"help", {"-help"}, O::help, "", "", false},
        FlagCase{"h", {"-h"}, O::help, "", "", false},
        FlagCase{"help_two_dashes", {"--help"}, O::help, "", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Flags are registered out of order on purpose: the listing must come out sorted by name.
TEST(Flags, UsageLayout) {
  FlagSet f("./ovra-sidecar");
  (void)f.stringFlag("backend", "", "backend URL");
  (void)f.boolFlag("version", false, "print versions");
  (void)f.boolFlag("v", false, "short");
  (void)f.stringFlag("mode", "fast", "multi\nline");
  // A one-letter boolean keeps its description on the same line, while the others put it on an
  // indented line below. Further description lines get the same indent, and an empty string
  // default is not shown.
  EXPECT_EQ(f.usage(),
            "Usage of ./ovra-sidecar:\n"
            "  -backend string\n    \tbackend URL\n"
            "  -mode string\n    \tmulti\n    \tline (default \"fast\")\n"
            "  -v\tshort\n"
            "  -version\n    \tprint versions\n");
}

}  // namespace
}  // namespace sidecar
