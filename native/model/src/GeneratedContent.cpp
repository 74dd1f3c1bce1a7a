/*
 * Turns JSON text into a GeneratedContent and back, reporting malformed or too deeply nested input
 * as a failure value.
 */
#include "model/GeneratedContent.hpp"

namespace model {

namespace {
// Deeper text is refused: renderings of the value recurse.
constexpr int kMaxDepth = 256;
}  // namespace

Result<GeneratedContent, GeneratedContentError> GeneratedContent::fromJSON(std::string_view text) {
  bool tooDeep = false;
  nlohmann::ordered_json::parser_callback_t noteDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t,
                                                                   nlohmann::ordered_json&) {
    if (depth > kMaxDepth) tooDeep = true;
    // Once the limit is passed, false for every later event makes the parser drop values instead
    // of keeping them.
    return !tooDeep;
  };
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, noteDepth, /*allow_exceptions=*/false);
  // Tested before is_discarded(), because dropped values can also leave the result discarded,
  // which would be reported as a format error.
  if (tooDeep) return GeneratedContentError{"The generated content is nested too deeply."};
  if (value.is_discarded()) {
    return GeneratedContentError{"The data couldn't be read because it isn't in the correct format."};
  }
  return GeneratedContent(std::move(value));
}

std::string GeneratedContent::jsonString() const {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  return value_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace model
