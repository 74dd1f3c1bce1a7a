#pragma once
// A text in double quotes for error messages, readable whatever bytes it holds:
// '"' and '\' get a backslash; printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII space) stay as they are; \a \b \f \n \r
// \t \v by name; other control characters and invalid UTF-8 bytes as \xHH,
// other code points below U+10000 as \uHHHH and the rest as \UHHHHHHHH.

#include <string>
#include <string_view>

namespace sidecar::http {

std::string quote(std::string_view text);

}  // namespace sidecar::http
