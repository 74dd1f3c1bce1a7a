#pragma once
// Pieces of chat request bodies that several tables append to their messages.

#include <string>

namespace mirelo::testing {

inline const std::string kTwoTools =
    R"(,"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b"}}])";
inline const std::string kIntegerSchema =
    R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object","properties":{"n":{"type":"integer"}}}}})";
// A property type the converter cannot express.
inline const std::string kUnusableSchema =
    R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object","properties":{"n":{"type":"null"}}}}})";

}  // namespace mirelo::testing
