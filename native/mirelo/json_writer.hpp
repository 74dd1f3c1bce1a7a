#pragma once
// The server's JSON text: compact (no spaces), members in the value's own
// order, "/" escaped as "\/", non-ASCII as raw UTF-8, and every character
// below U+0020 inside strings escaped, so one value is always one line. Whole
// floating-point numbers are written without a fraction ("1.0" as "1").
//
// Never fails: invalid UTF-8 in a string or key is replaced by U+FFFD, and
// a non-finite number (which JSON cannot hold) is written as null. Thread-safe.

#include <string>

#include "json.hpp"

namespace mirelo {

std::string writeJSON(const JSON& value);

// Appends the JSON text of value to out (no intermediate string).
void appendJSON(std::string& out, const JSON& value);

}  // namespace mirelo
