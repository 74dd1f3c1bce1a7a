// The JSON reader over arbitrary bytes. Beyond "no crash": a value it accepts
// is an object or an array no deeper than the nesting bound, and our writer's
// text of it is one line of valid UTF-8 that reads back as the same value and
// is written again byte for byte the same. Every refusal is described. The
// raw input is also written as a string and as a key, which must come back as
// its lossy UTF-8 decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/utf8.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "limits.hpp"
#include "unicode.hpp"

namespace {

int depthOf(const mirelo::JSON& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& element : value) {
    const int d = depthOf(element);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

void requireOneLine(const std::string& text) {
  FUZZ_REQUIRE(text.find('\n') == std::string::npos);
  FUZZ_REQUIRE(text.find('\r') == std::string::npos);
  FUZZ_REQUIRE(common::isValidUTF8(text));
}

void writtenBytesComeBackLossy(std::string_view bytes) {
  const std::string lossy = mirelo::decodeUTF8Lossy(bytes);
  FUZZ_REQUIRE(common::isValidUTF8(lossy));

  mirelo::JSON holder = mirelo::JSON::array();
  holder.push_back(std::string(bytes));
  mirelo::JSON keyed = mirelo::JSON::object();
  keyed[std::string(bytes)] = 1;

  for (const mirelo::JSON* value : {&holder, &keyed}) {
    const std::string written = mirelo::writeJSON(*value);
    requireOneLine(written);
    auto back = mirelo::readJSON(written);
    FUZZ_REQUIRE(back.ok());
    if (back->is_array()) {
      FUZZ_REQUIRE(back->size() == 1 && back->at(0).is_string() && back->at(0).get<std::string>() == lossy);
    } else {
      FUZZ_REQUIRE(back->size() == 1 && back->begin().key() == lossy);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = mirelo::readJSON(text);
  if (!parsed) {
    // Every refusal is the client's 400, saying what is wrong.
    const auto* api = parsed.error().as<mirelo::APIError>();
    FUZZ_REQUIRE(api != nullptr && api->status == 400 && api->type == "invalid_request_error" &&
                 (api->message.starts_with("The request body is not valid JSON") ||
                  api->message.find(std::to_string(mirelo::kMaxJSONDepth)) != std::string::npos));
  } else {
    FUZZ_REQUIRE(parsed->is_object() || parsed->is_array());
    FUZZ_REQUIRE(depthOf(*parsed) <= mirelo::kMaxJSONDepth);

    const std::string written = mirelo::writeJSON(*parsed);
    requireOneLine(written);
    auto again = mirelo::readJSON(written);
    FUZZ_REQUIRE(again.ok());
    FUZZ_REQUIRE(*again == *parsed);
    FUZZ_REQUIRE(mirelo::writeJSON(*again) == written);
  }

  writtenBytesComeBackLossy(text.substr(0, 4096));
  return 0;
}
