#include "JSONReader.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Limits.hpp"

namespace mirelo {

namespace {

// Builds the tree while counting nesting, so that an outside body cannot make
// the tree arbitrarily deep, and keeps the parser's description of a syntax
// error. Member order is kept and a repeated key keeps its first place with
// the last value, as the library's own builder does; but that builder finds a
// key by a linear search of the members, which made a body of many keys
// quadratic (40,000 keys took half a minute). Objects past a few keys get a
// hash index of their own while they are open.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(JSON& root) : root_(root) {}

  bool null() { return place(JSON(nullptr)); }
  bool boolean(bool value) { return place(JSON(value)); }
  bool number_integer(JSON::number_integer_t value) { return place(JSON(value)); }
  bool number_unsigned(JSON::number_unsigned_t value) { return place(JSON(value)); }
  bool number_float(JSON::number_float_t value, const JSON::string_t&) { return place(JSON(value)); }
  bool string(JSON::string_t& value) { return place(JSON(std::move(value))); }
  bool binary(JSON::binary_t& value) { return place(JSON(JSON::binary_t(std::move(value)))); }
  bool start_object(std::size_t) { return enter(JSON::object()); }
  bool start_array(std::size_t) { return enter(JSON::array()); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }

  bool key(JSON::string_t& name) {
    Open& open = open_.back();
    auto& members = *open.value->get_ptr<JSON::object_t*>();
    if (open.index.empty() && members.size() < kIndexFrom) {
      for (auto& member : members) {
        if (member.first == name) {
          member_ = &member.second;
          return true;
        }
      }
    } else {
      if (open.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) open.index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
      }
      if (const auto found = open.index.find(name); found != open.index.end()) {
        member_ = &(members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
        return true;
      }
      open.index.emplace(name, members.size());
    }
    // The key is new: append it without the map's own search.
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    std::string text = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto close = text.find("] "); text.starts_with("[json.exception.") && close != std::string::npos) {
      text.erase(0, close + 2);
    }
    error_ = std::move(text);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    JSON* value;
    std::unordered_map<std::string, std::size_t> index;  // key to member position; objects only
  };

  // Where the next value goes: the root, the end of the open array, or the
  // member whose key came last. A container stays put while it is open, as
  // nothing is added to its parent meanwhile.
  JSON* slot() {
    if (open_.empty()) return &root_;
    JSON* container = open_.back().value;
    if (container->is_array()) {
      auto& elements = *container->get_ptr<JSON::array_t*>();
      elements.emplace_back();
      return &elements.back();
    }
    return member_;
  }

  bool place(JSON value) {
    *slot() = std::move(value);
    return true;
  }

  bool enter(JSON container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJSONDepth)) {
      error_ = "JSON text is nested deeper than " + std::to_string(kMaxJSONDepth) + " levels.";
      return false;
    }
    JSON* at = slot();
    *at = std::move(container);
    open_.push_back(Open{at, {}});
    return true;
  }

  bool leave() {
    open_.pop_back();
    return true;
  }

  JSON& root_;
  std::vector<Open> open_;
  JSON* member_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

Result<JSON> readJSON(std::string_view text) {
  JSON root;
  BoundedBuilder builder(root);
  bool parsed = false;
  try {
    parsed = JSON::sax_parse(text.begin(), text.end(), &builder);
  } catch (const JSON::exception& error) {
    return Failure::other(error.what());
  }
  if (!parsed || builder.error()) {
    return Failure::other(builder.error().value_or("The data is not valid JSON."));
  }
  if (!root.is_object() && !root.is_array()) {
    return Failure::other("JSON text did not start with an array or an object.");
  }
  return root;
}

}  // namespace mirelo
