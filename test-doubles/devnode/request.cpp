/*
 * Converts between Beast's HTTP messages and the plain Request and Reply that the routers use.
 * Incoming targets are escaped, parsed and decoded; outgoing replies start from small builders and
 * become full responses in toResponse.
 */
#include "request.hpp"

#include <boost/url/parse.hpp>

namespace devnode {

namespace {

// Clients that build targets by hand send "[::1]:80" unescaped, as the daemon's
// lenient parser allows; escape what a strict parser refuses.
std::string escapeLenient(std::string_view target) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : target) {
    // The percent sign is not in the set, so targets that are already escaped pass unchanged. "["
    // is 0x5B and becomes "%5B".
    if (std::string_view("[]{}|^`\\\"<>").find(c) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(hex[static_cast<unsigned char>(c) & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<Request> toRequest(const http::request<http::string_body>& msg) {
  std::string target = escapeLenient(msg.target());
  // Origin form is a path starting with "/" plus an optional query; anything else gives nullopt.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  Request req;
  req.method = msg.method();
  // path() and params() decode again, so routers see "[::1]:80" and not its escaped form.
  req.path = url->path();
  // When a key is repeated, the last value wins.
  for (auto param : url->params()) req.query[param.key] = param.value;
  req.body = msg.body();
  // Without a Host header this is an empty string.
  req.host = std::string(msg[http::field::host]);
  req.hasRefererOrOrigin = msg.count(http::field::referer) > 0 || msg.count(http::field::origin) > 0;
  return req;
}

Reply textError(unsigned status, std::string text) {
  Reply r;
  r.status = status;
  r.body = std::move(text);
  r.body.push_back('\n');
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Reply jsonReply(const std::string& json, unsigned status) {
  Reply r;
  r.status = status;
  r.contentType = "application/json";
  r.body = json;
  r.body.push_back('\n');
  return r;
}

Reply noContent() {
  Reply r;
  r.status = 204;
  // An empty type tells toResponse to send no Content-Type header.
  r.contentType.clear();
  return r;
}

http::response<http::string_body> toResponse(const Reply& reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  // Must follow the body assignment, since it derives Content-Length from the body.
  res.prepare_payload();
  return res;
}

}  // namespace devnode
