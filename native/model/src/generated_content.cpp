#include "model/generated_content.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace model {

namespace {

using Json = nlohmann::ordered_json;

// Deeper text is refused: renderings of the value recurse.
constexpr int kMaxDepth = 256;

// Builds the tree while counting nesting, so that outside text cannot make
// the tree arbitrarily deep, and keeps the parser's description of a syntax
// error. Member order is kept and a repeated key keeps its first place with
// the last value, as the library's own builder does; but that builder finds a
// key by a linear search of the members, which made a body of many keys
// quadratic (40,000 keys took half a minute). Objects past a few keys get a
// hash index of their own while they are open.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
  bool string(Json::string_t& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return place(Json(Json::binary_t(std::move(value)))); }
  bool start_object(std::size_t) { return enter(Json::object()); }
  bool start_array(std::size_t) { return enter(Json::array()); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }

  bool key(Json::string_t& name) {
    Open& open = open_.back();
    auto& members = *open.value->get_ptr<Json::object_t*>();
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
  bool tooDeep() const { return tooDeep_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // key to member position; objects only
  };

  // Where the next value goes: the root, the end of the open array, or the
  // member whose key came last. A container stays put while it is open, as
  // nothing is added to its parent meanwhile.
  Json* slot() {
    if (open_.empty()) return &root_;
    Json* container = open_.back().value;
    if (container->is_array()) {
      auto& elements = *container->get_ptr<Json::array_t*>();
      elements.emplace_back();
      return &elements.back();
    }
    return member_;
  }

  bool place(Json value) {
    *slot() = std::move(value);
    return true;
  }

  bool enter(Json container) {
    if (open_.size() >= static_cast<std::size_t>(maxDepth_)) {
      tooDeep_ = true;
      return false;
    }
    Json* at = slot();
    *at = std::move(container);
    open_.push_back(Open{at, {}});
    return true;
  }

  bool leave() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  int maxDepth_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
  std::optional<std::string> error_;
  bool tooDeep_ = false;
};

}  // namespace

common::Result<Json, JSONTextError> readOrderedJSON(std::string_view text, int maxDepth) {
  Json root;
  BoundedBuilder builder(root, maxDepth);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& error) {
    return JSONTextError{false, error.what()};
  }
  if (builder.tooDeep()) return JSONTextError{true, {}};
  if (!parsed || builder.error()) return JSONTextError{false, builder.error().value_or("")};
  return root;
}

common::Result<GeneratedContent, GeneratedContentError> GeneratedContent::fromJSON(std::string_view text) {
  auto value = readOrderedJSON(text, kMaxDepth);
  if (!value) {
    if (value.error().tooDeep) return GeneratedContentError{"The generated content is nested too deeply."};
    return GeneratedContentError{"The data couldn't be read because it isn't in the correct format."};
  }
  return GeneratedContent(std::move(*value));
}

std::string GeneratedContent::jsonString() const {
  return value_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace model
