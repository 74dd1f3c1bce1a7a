#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devnode {

namespace http = boost::beast::http;

// What the handlers see of a request: no sockets, decoded path and query.
struct Request {
  http::verb method = http::verb::unknown;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
  std::string host;
  bool hasRefererOrOrigin = false;

  const std::string* param(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  }
};

// nullopt when the target is not an origin-form URL.
std::optional<Request> toRequest(const http::request<http::string_body>& msg);

struct Reply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<int> exitAfter;  // end the process once this reply is out
};

// A plain-text error in the daemon's form: the text and a line feed.
Reply textError(unsigned status, std::string text);
Reply jsonReply(const std::string& json, unsigned status = 200);
Reply noContent();

http::response<http::string_body> toResponse(const Reply& reply, unsigned version, bool keepAlive);

}  // namespace devnode
