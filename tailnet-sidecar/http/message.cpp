/*
 * Keeps header fields as a plain list in the order they were added, duplicates included, and
 * answers lookups by scanning it with names compared regardless of case. Lookups return views into
 * the stored strings, so a caller must not use them after the list changes. The rest splits
 * request targets, searches comma-separated values and names status codes.
 */
#include "http/message.hpp"

#include <common/ascii.hpp>

#include <algorithm>

namespace sidecar::http {

// With duplicates the first field wins; nullopt means absent, while a field with an empty value
// yields an empty view.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (common::equalsIgnoringCase(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::getAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (common::equalsIgnoringCase(f.name, name)) out.emplace_back(f.value);
  return out;
}

Headers::Values Headers::values(std::string_view name) const {
  Values v;
  forEach(name, [&v](std::string_view value) {
    // Comparing with the first value is enough to find any difference: "5", "5", "6" gives count 3
    // and clears allEqual at the third.
    if (v.count++ == 0)
      v.first = value;
    else if (value != v.first)
      v.allEqual = false;
  });
  return v;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field& f) { return common::equalsIgnoringCase(f.name, name); }));
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Removes every duplicate, and must come before the add, which moves `name` away. The field ends
  // up last, whatever its old position.
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return common::equalsIgnoringCase(f.name, name); });
}

std::string_view RequestHead::path() const {
  std::string_view t(target);
  // Without a '?', find() returns npos and substr() takes the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view RequestHead::query() const {
  std::string_view t(target);
  auto q = t.find('?');
  // Only the first '?' splits: "/a?b?c" gives "b?c". "/a" and "/a?" both give an empty view.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  bool found = false;
  h.forEach(name, [&](std::string_view v) {
    // Whole list elements are compared, so "keep-alive, Upgrade" contains "upgrade" but "upgraded"
    // does not. Repeated fields are searched in turn until one matches.
    while (!found && !v.empty()) {
      auto comma = v.find(',');
      auto part = common::trimOWS(v.substr(0, comma));
      if (common::equalsIgnoringCase(part, token)) found = true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  });
  return found;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Callers get an empty phrase, not an error, for a status outside this table.
    default: return "";
  }
}

}  // namespace sidecar::http
