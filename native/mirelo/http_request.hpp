#pragma once
// One HTTP/1.1 request as the reader hands it on.

#include <map>
#include <string>
#include <string_view>

namespace mirelo {

struct HTTPRequest {
  std::string method;  // as sent, case kept; empty if the request line is empty
  std::string path;    // without the query; "/" if the request line has no target
  // Lower-cased name (not trimmed) to value with spaces and tabs trimmed;
  // a repeated name keeps the last value.
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;  // exactly Content-Length bytes

  const std::string* header(std::string_view lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    return found == headers.end() ? nullptr : &found->second;
  }
};

}  // namespace mirelo
