#pragma once
// Whole numbers for display: digit grouping of the locale named by LC_ALL,
// LC_NUMERIC or LANG (the first one set), English grouping when that names
// none or the POSIX locale.

#include <cstdint>
#include <string>
#include <string_view>

namespace mirelo {

// The ICU locale name for a POSIX locale value ("de_DE.UTF-8@euro" gives
// "de_DE@euro"); "en_US" for an empty value, "C" and "POSIX" (any encoding).
std::string displayLocaleName(std::string_view posixLocale);

// Grouped with the given ICU locale name.
std::string groupedNumber(std::int64_t value, const std::string& localeName);
// Grouped with the environment's locale (read once per process).
std::string groupedNumber(std::int64_t value);

}  // namespace mirelo
