/*
 * Completes a login when its link is opened: the path after "/login/" is handed to the node as the
 * token, and a token the node does not accept gets a 404. GET and POST are treated alike.
 */
#include "login_page.hpp"

namespace devnode {

Outcome LoginPage::route(const Request& req) {
  constexpr std::string_view prefix = "/login/";
  if (req.method != http::verb::get && req.method != http::verb::post) return textError(405, "want GET");
  if (!req.path.starts_with(prefix)) return textError(404, "404 page not found");
  if (!node_.completeLoginWithToken(std::string_view(req.path).substr(prefix.size()))) {
    return textError(404, "unknown or already used login link");
  }
  Reply r;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!doctype html><title>Logged in</title><p>The development node is logged in. You can close this page.</p>\n";
  return r;
}

}  // namespace devnode
