/*
 * Keeps at most one fault rule per path and hands a call the first rule that covers it, using up
 * limited rules as they are taken.
 */
#include "faults.hpp"

namespace devnode {

namespace {
bool covers(std::string_view rulePath, std::string_view path) {
  if (path == rulePath) return true;
  // "cert" covers "cert/h.example" but not "certs", because a slash must follow.
  return path.size() > rulePath.size() && path.starts_with(rulePath) && path[rulePath.size()] == '/';
}
}  // namespace

void FaultTable::add(FaultRule rule) {
  std::erase_if(rules_, [&](const FaultRule& r) { return r.path == rule.path; });
  rules_.push_back(std::move(rule));
}

std::optional<FaultRule> FaultTable::take(std::string_view path) {
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!covers(it->path, path)) continue;
    // Copied first, as the erase below destroys the stored rule.
    FaultRule rule = *it;
    if (it->count > 0 && --it->count == 0) rules_.erase(it);
    return rule;
  }
  return std::nullopt;
}

}  // namespace devnode
