/*
 * Repairs, normalises, compares and lower-cases UTF-8 text. Pure ASCII takes a short path around
 * ICU, since it is valid UTF-8 and its own NFC form; other text goes through ICU where its bytes
 * alone don't settle the result.
 */
#include "unicode.hpp"

#include <algorithm>

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/utf8.hpp"

namespace mirelo {

namespace {

bool isASCII(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
  // cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int32_t length32(std::string_view text) { return static_cast<int32_t>(text.size()); }

}  // namespace

std::string decodeUTF8Lossy(std::string_view bytes) {
  if (isASCII(bytes) || common::isValidUTF8(bytes)) return std::string(bytes);
  // U8_NEXT stops at the end of a maximal invalid subpart, which gives one
  // U+FFFD per subpart, the replacement Unicode recommends.
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = length32(bytes);
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past at least one byte, so the loop ends; "a", E2 82, "z" gives "a", one U+FFFD,
    // "z".
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string canonicalForm(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU fails, the text comes back unchanged and canonicallyEqual() compares plain bytes.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, length32(text));
  nfc->normalizeUTF8(0, icu::StringPiece(text.data(), length32(text)), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Both must be ASCII: the Kelvin sign U+212A normalises to a plain "K".
  if (isASCII(a) && isASCII(b)) return false;
  return canonicalForm(a) == canonicalForm(b);
}

std::string lowerCased(std::string_view text) {
  if (isASCII(text)) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length32(text)));
  // The byte length may change: U+0130 takes two bytes, its lower-case form three.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace mirelo
