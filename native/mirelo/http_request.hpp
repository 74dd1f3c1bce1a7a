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
  // The value as sent, for the names whose value is not valid UTF-8 (and so
  // differs from the text in `headers`).
  std::map<std::string, std::string, std::less<>> headerBytes;
  std::string body;  // exactly Content-Length bytes, or the decoded chunked body

  const std::string* header(std::string_view lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    return found == headers.end() ? nullptr : &found->second;
  }
  // The value's bytes as sent (trimmed, not decoded).
  const std::string* headerAsSent(std::string_view lowerCaseName) const {
    auto found = headerBytes.find(lowerCaseName);
    return found == headerBytes.end() ? header(lowerCaseName) : &found->second;
  }
};

}  // namespace mirelo
