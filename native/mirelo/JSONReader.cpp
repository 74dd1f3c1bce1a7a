#include "JSONReader.hpp"

#include <optional>
#include <string>

#include "Limits.hpp"

namespace mirelo {

namespace {

// Builds the tree with the library's own builder while counting nesting, so
// that an outside body cannot make the tree arbitrarily deep, and keeps the
// parser's description of a syntax error.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(JSON& root) : builder_(root, false) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(JSON::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(JSON::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(JSON::number_float_t value, const JSON::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(JSON::string_t& value) { return builder_.string(value); }
  bool binary(JSON::binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t elements) { return enter() && builder_.start_object(elements); }
  bool key(JSON::string_t& value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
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
  bool enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    error_ = "JSON text is nested deeper than " + std::to_string(kMaxJSONDepth) + " levels.";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<JSON> builder_;
  int depth_ = 0;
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
