#pragma once
// Text helpers over UTF-8 bytes, built on ICU. Thread-safe.

#include <string>
#include <string_view>

namespace mirelo {

// Every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string decodeUTF8Lossy(std::string_view bytes);

// Canonical composition (NFC) of valid UTF-8 text.
std::string canonicalForm(std::string_view text);
// Equal as Unicode text: canonically equivalent texts are equal.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Full Unicode lower-casing (root locale).
std::string lowerCased(std::string_view text);

}  // namespace mirelo
