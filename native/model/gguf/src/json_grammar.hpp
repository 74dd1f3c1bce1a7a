#pragma once
// A byte-level automaton for compact JSON (no insignificant whitespace)
// specialised to a generation schema: properties in the schema's order,
// required and optional ones, arrays within their bounds, strings with JSON
// escapes and valid UTF-8, integers, doubles, booleans, string choices,
// any-of and references (recursion included). Every prefix the automaton
// accepts can still be completed into text that parses and fits, and it
// knows the fewest bytes that completion needs, so that a generation can be
// steered to close the structure before its token budget runs out.
//
// A Grammar is immutable and shared; a JsonState is a small value that one
// generation advances byte by byte (any-of keeps several paths alive at once).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "model/generation_schema.hpp"

namespace model::gguf {

inline constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 40;

class Grammar {
 public:
  enum class Kind : std::uint8_t { Object, Array, String, Integer, Double, Literals, AnyOf, Wrapped };
  struct Property {
    std::string key;  // "name": as compact JSON writes it
    std::uint32_t value;
    bool optional;
  };
  struct Node {
    Kind kind = Kind::String;
    std::vector<Property> properties;                 // Object
    std::uint32_t item = 0;                           // Array
    std::uint64_t minItems = 0, maxItems = kUnbounded;  // Array
    std::vector<std::string> literals;                // Literals: sorted, distinct, prefix-free
    std::vector<std::uint32_t> alternatives;          // AnyOf
    std::string prefix, suffix;                       // Wrapped: fixed text around `item`
    // Fewest bytes of a value; for objects also per next property index:
    // E after "{", A after a value, C after ",".
    std::uint64_t minLength = kUnbounded;
    std::vector<std::uint64_t> afterOpen, afterValue, afterComma;
  };

  // The automaton of a schema, or why it cannot be one (a schema too large
  // for the automaton's bounds, or one that no finite value fits).
  static common::Result<Grammar, std::string> fromSchema(const GenerationSchema& schema);

  // Building by hand (tool calls): nodes are added, then finish() sets the
  // root and computes the lengths.
  std::uint32_t add(Node node);
  std::uint32_t addSchema(const GenerationSchema& schema, std::string& error);
  common::Result<void, std::string> finish(std::uint32_t root);

  const Node& node(std::uint32_t id) const { return nodes_[id]; }
  std::uint32_t root() const { return root_; }
  std::size_t size() const { return nodes_.size(); }

 private:
  std::vector<Node> nodes_;
  std::uint32_t root_ = 0;
};

// Helpers for literal texts.
std::string jsonStringLiteral(std::string_view text);

class JsonState {
 public:
  static constexpr std::size_t kMaxDepth = 32;   // nesting the automaton follows
  static constexpr std::size_t kMaxPaths = 8;    // any-of paths kept alive at once

  explicit JsonState(const Grammar& grammar);
  // Copies only the paths and frames in use: most of a state is empty room.
  JsonState(const JsonState& other) { copyFrom(other); }
  JsonState& operator=(const JsonState& other) {
    if (this != &other) copyFrom(other);
    return *this;
  }

  // False when no path accepts the byte; the state is then unchanged.
  bool feed(std::uint8_t byte);
  bool feed(std::string_view bytes);
  // Into `out` (which may not be this), so that callers can keep the source.
  bool feedInto(std::uint8_t byte, JsonState& out) const;

  // The text so far is a whole value.
  bool canEnd() const;
  // A whole value that nothing may follow.
  bool done() const;
  // Every path is inside the text of a string (not in an escape or a character).
  bool inStringBody() const;
  // Fewest bytes that make the text a whole value.
  std::uint64_t minRemaining() const;

  void copyFrom(const JsonState& other);

  struct Frame {
    std::uint32_t node;
    std::uint32_t a;
    std::uint32_t b;
    std::uint16_t pos;
    std::uint8_t phase;
    std::uint64_t mask;
  };
  struct Path {
    std::uint32_t depth = 0;
    std::array<Frame, kMaxDepth> frames;
  };

 private:
  JsonState() = default;
  const Grammar* grammar_ = nullptr;
  std::uint32_t paths_ = 0;
  std::array<Path, kMaxPaths> path_;
};

}  // namespace model::gguf
