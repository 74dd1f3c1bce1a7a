// Every failure becomes the answer clients see; the context size is quoted
// with the locale's digit grouping.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "error_mapping.hpp"
#include "model/testing/fake_model.hpp"
#include "number_format.hpp"

namespace mirelo::testing {
namespace {

using Kind = model::GenerationError::Kind;

// Checks how a failure becomes the status, message and type sent to a client, and the number
// formatting that one of those messages relies on. A Failure from each source goes through
// apiError together with a fake model, whose context size is quoted when the conversation is too
// long. The locale tests call groupedNumber and displayLocaleName directly, without a model.
TEST(ErrorMapping, MapsEveryKindOfFailure) {
  // Guardrail and language errors have fixed messages, so the model's own "x" must not show up.
  // The cases that end in 500 do carry the original text, after a common prefix.
  const struct {
    const char* name;
    Failure failure;
    APIError answer;
  } cases[] = {
      {"an APIError unchanged", APIError{404, "No route \u2192 here.", "not_found_error"},
       {404, "No route \u2192 here.", "not_found_error"}},
      {"context window", model::GenerationError{Kind::exceededContextWindowSize, "too long"},
       {400,
        "The conversation is too long for Apple's on-device model (4,096 tokens). Start a new chat or pick a model "
        "with a larger context.",
        "context_length_exceeded"}},
      {"guardrail", model::GenerationError{Kind::guardrailViolation, "x"},
       {400, "Apple's safety guardrails blocked this request.", "content_filter"}},
      {"language", model::GenerationError{Kind::unsupportedLanguageOrLocale, "x"},
       {400, "Apple's on-device model does not support this language.", "invalid_request_error"}},
      {"other generation error", model::GenerationError{Kind::other, "The model broke."},
       {500, "Apple's on-device model failed: The model broke.", "server_error"}},
      {"tool error", ToolCallFailure{"lookup", "Tool lookup failed."},
       {500, "Apple's on-device model failed: Tool lookup failed.", "server_error"}},
      {"network error", Failure::network(boost::asio::error::connection_reset),
       {500, "Apple's on-device model failed: Connection reset by peer", "server_error"}},
      {"any other error", Failure::other("unexpected end of input"),
       {500, "Apple's on-device model failed: unexpected end of input", "server_error"}},
  };
  // Built without a size, which yields the 4,096 in the context window case.
  const auto model = model::testing::FakeModel::available();
  for (const auto& c : cases) EXPECT_EQ(apiError(c.failure, model), c.answer) << c.name;
}

TEST(ErrorMapping, QuotesTheReportedContextSize) {
  // A size unlike the default proves that the number comes from the model and is not part of the
  // message.
  const auto model = model::testing::FakeModel::available(1234567);
  const APIError answer = apiError(model::GenerationError{Kind::exceededContextWindowSize, ""}, model);
  EXPECT_NE(answer.message.find("(1,234,567 tokens)"), std::string::npos) << answer.message;
}

TEST(NumberFormat, GroupsDigitsByLocale) {
  // The French separator is U+202F, a narrow no-break space, which an ordinary space would not
  // match.
  const struct {
    const char* locale;
    std::int64_t value;
    const char* text;
  } cases[] = {
      {"en_US", 4096, "4,096"},
      {"en_US", 999, "999"},
      {"en_US", 1234567, "1,234,567"},
      {"de_DE", 4096, "4.096"},
      {"fr_FR", 4096, "4\u202F096"},
      {"es_ES", 4096, "4096"},  // grouping starts at five digits there
      {"es_ES", 1234567, "1.234.567"},
  };
  for (const auto& c : cases) EXPECT_EQ(groupedNumber(c.value, c.locale), c.text) << c.locale << ' ' << c.value;
}

TEST(NumberFormat, ReadsPOSIXLocaleNames) {
  // The codeset between the dot and the @ is dropped while the modifier stays: de_DE.UTF-8@euro
  // becomes de_DE@euro. An empty name, C and POSIX name no language and fall back to en_US.
  const struct {
    const char* posix;
    const char* icu;
  } cases[] = {
      {"", "en_US"},        {"C", "en_US"},         {"POSIX", "en_US"},
      {"C.UTF-8", "en_US"}, {"de_DE.UTF-8", "de_DE"}, {"de_DE.UTF-8@euro", "de_DE@euro"},
      {"fr_CA", "fr_CA"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayLocaleName(c.posix), c.icu) << c.posix;
}

}  // namespace
}  // namespace mirelo::testing
