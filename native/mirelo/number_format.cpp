/*
 * Writes an integer grouped for the user's locale: the POSIX name found in the environment is
 * reshaped into an ICU name, and ICU formats with it. Plain ungrouped digits are the last resort.
 */
#include "number_format.hpp"

#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace mirelo {

namespace {

std::string environmentLocale() {
  // A variable set to the empty string counts as unset, so an empty LC_ALL lets LC_NUMERIC decide.
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

std::string displayLocaleName(std::string_view posixLocale) {
  std::string name(posixLocale);
  const auto modifier = name.find('@');
  const auto encoding = name.find('.');
  if (encoding != std::string::npos) {
    // With the dot at 5 and the "@" at 11, six characters go. Cutting first also turns "C.UTF-8"
    // into "C" for the test below.
    name.erase(encoding, modifier == std::string::npos ? std::string::npos : modifier - encoding);
  }
  // ICU reads a bare POSIX name as en_US_POSIX, which writes 4096 ungrouped.
  if (name.empty() || name == "C" || name == "POSIX") return "en_US";
  return name;
}

std::string groupedNumber(std::int64_t value, const std::string& localeName) {
  icu::Locale locale(localeName.c_str());
  if (locale.isBogus()) locale = icu::Locale("en_US");
  UErrorCode status = U_ZERO_ERROR;
  const auto formatted = icu::number::NumberFormatter::withLocale(locale).formatInt(value, status);
  std::string out;
  if (U_SUCCESS(status)) formatted.toString(status).toUTF8String(out);
  // toString can itself set status, so it is tested again here.
  if (U_FAILURE(status) || out.empty()) return std::to_string(value);
  return out;
}

std::string groupedNumber(std::int64_t value) {
  // The environment does not change while the server runs.
  static const std::string localeName = displayLocaleName(environmentLocale());
  return groupedNumber(value, localeName);
}

}  // namespace mirelo
