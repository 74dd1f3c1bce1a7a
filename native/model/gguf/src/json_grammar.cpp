/*
 * Builds a graph of nodes from a schema and runs it as an automaton that checks JSON byte by byte.
 * addSchema() or add() makes the nodes, and finish() must follow, since the automaton relies on
 * its sorted literals and shortest lengths. A JsonState then holds a set of paths, one per
 * possible reading of the bytes so far; a path is a stack of frames from the root to the value
 * being read. Stepper feeds a byte to the paths and keeps the survivors, and remaining() sums the
 * fewest bytes a path still needs. Whitespace between a value's parts is not accepted.
 */
#include "json_grammar.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/json_string.hpp"

namespace model::gguf {
namespace {

using Kind = Grammar::Kind;
constexpr std::uint32_t kRoot = UINT32_MAX;
constexpr std::uint64_t kInf = kUnbounded;

// Both saturate at kInf, so an unreachable length stays unreachable. mul() compares by division
// because the product itself could wrap.
std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return std::min(kInf, a + b); }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a == 0 || b == 0 ? 0 : (a >= kInf / b ? kInf : a * b); }

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool isHex(std::uint8_t c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Candidates of an object's next key, from property index `from`: up to and
// including the first required one.
std::uint32_t keyLimit(const Grammar::Node& n, std::uint32_t from) {
  // For properties a (optional), b (required), c (optional), index 0 gives 1 and index 2 gives 2.
  // Callers pass an index below the number of properties; an object without properties would wrap
  // the result around.
  for (std::uint32_t j = from; j < n.properties.size(); ++j) {
    if (!n.properties[j].optional) return j;
  }
  return static_cast<std::uint32_t>(n.properties.size()) - 1;
}

bool requiredFrom(const Grammar::Node& n, std::uint32_t from) {
  for (std::uint32_t j = from; j < n.properties.size(); ++j) {
    if (!n.properties[j].optional) return true;
  }
  return false;
}

}  // namespace

std::string jsonStringLiteral(std::string_view text) {
  std::string out;
  common::appendJSONString(out, text);
  return out;
}

std::uint32_t Grammar::add(Node node) {
  nodes_.push_back(std::move(node));
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// Errors are noted and the conversion goes on, so the returned id is of use only if `error` is
// still empty. Names are resolved per call, so several schemas in one grammar may use the same
// definition name.
std::uint32_t Grammar::addSchema(const GenerationSchema& schema, std::string& error) {
  std::map<std::string, std::uint32_t> named;
  // Recursion: a reference gets its node id before its content is made.
  auto convert = [&](auto& self, const DynamicGenerationSchema& s) -> std::uint32_t {
    using D = DynamicGenerationSchema;
    return std::visit(
        [&](const auto& n) -> std::uint32_t {
          using T = std::decay_t<decltype(n)>;
          Node out;
          if constexpr (std::is_same_v<T, D::Reference>) {
            if (auto it = named.find(n.name); it != named.end()) return it->second;
            const D* target = schema.dependency(n.name);
            if (target == nullptr) {
              error = "the reference \"" + n.name + "\" names no dependency";
              return add(Node{});
            }
            // The placeholder is registered before the target is converted, so a reference inside
            // the target finds this id and the recursion ends.
            const std::uint32_t id = add(Node{});
            named[n.name] = id;
            const std::uint32_t inner = self(self, *target);
            Node wrap;
            wrap.kind = Kind::Wrapped;
            wrap.item = inner;
            // Assigned by index at the end because add() may have moved the nodes. Without prefix
            // and suffix the wrapper adds no bytes.
            nodes_[id] = std::move(wrap);
            return id;
          } else if constexpr (std::is_same_v<T, D::StringChoice>) {
            out.kind = Kind::Literals;
            for (const auto& c : n.choices) out.literals.push_back(jsonStringLiteral(c));
            if (out.literals.empty()) error = "a choice without alternatives";
          } else if constexpr (std::is_same_v<T, D::SchemaChoice>) {
            out.kind = Kind::AnyOf;
            for (const auto& c : n.choices) out.alternatives.push_back(self(self, c));
            if (out.alternatives.empty()) error = "a choice without alternatives";
          } else if constexpr (std::is_same_v<T, D::Plain>) {
            switch (n.type) {
              case D::ValueType::string: out.kind = Kind::String; break;
              case D::ValueType::integer: out.kind = Kind::Integer; break;
              case D::ValueType::double_: out.kind = Kind::Double; break;
              case D::ValueType::boolean:
                out.kind = Kind::Literals;
                out.literals = {"true", "false"};
                break;
            }
          } else if constexpr (std::is_same_v<T, D::Array>) {
            out.kind = Kind::Array;
            out.item = self(self, *n.item);
            out.minItems = static_cast<std::uint64_t>(std::max<std::int64_t>(0, n.minimumElements.value_or(0)));
            out.maxItems = n.maximumElements ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, *n.maximumElements))
                                             : kInf;
            if (out.maxItems < out.minItems) error = "an array whose maximum is below its minimum";
          } else {
            out.kind = Kind::Object;
            for (const auto& p : n.properties) {
              // Quotes and colon belong to the stored key, so no key is the beginning of a
              // different one and a match of all its bytes settles the property.
              out.properties.push_back({jsonStringLiteral(p.name) + ":", self(self, p.schema), p.isOptional});
            }
            std::uint32_t run = 0;
            for (const auto& p : out.properties) {
              run = p.optional ? run + 1 : 0;
              if (run >= 63) error = "an object with more than 63 optional properties in a row";
            }
          }
          return add(std::move(out));
        },
        s.node());
  };
  return convert(convert, schema.root());
}

common::Result<void, std::string> Grammar::finish(std::uint32_t root) {
  root_ = root;
  for (auto& n : nodes_) {
    // literals() needs sorted entries to narrow its candidates as one range, and distinct ones so
    // that a complete literal is the last left.
    if (n.kind != Kind::Literals) continue;
    std::sort(n.literals.begin(), n.literals.end());
    n.literals.erase(std::unique(n.literals.begin(), n.literals.end()), n.literals.end());
  }
  // Fewest bytes per node: a fixed point, since references may recurse.
  bool changed = true;
  // Lengths can only fall from round to round, as an assignment needs a smaller value. A node that
  // depends on a later one gets its final length in a later round.
  for (std::size_t round = 0; changed && round <= nodes_.size() + 1; ++round) {
    changed = false;
    for (auto& n : nodes_) {
      std::uint64_t len = kInf;
      switch (n.kind) {
        case Kind::String: len = 2; break;
        case Kind::Integer:
        case Kind::Double: len = 1; break;
        case Kind::Literals:
          for (const auto& l : n.literals) len = std::min<std::uint64_t>(len, l.size());
          break;
        case Kind::AnyOf:
          for (auto a : n.alternatives) len = std::min(len, nodes_[a].minLength);
          break;
        case Kind::Wrapped: len = sum(n.prefix.size() + n.suffix.size(), nodes_[n.item].minLength); break;
        case Kind::Array: {
          const std::uint64_t item = nodes_[n.item].minLength;
          // Brackets, commas between the items, and the items: three integers give 2 + 2 + 3 = 7,
          // as in [0,0,0].
          len = n.minItems == 0 ? 2 : sum(2 + (n.minItems - 1), mul(n.minItems, item));
          break;
        }
        case Kind::Object: {
          const auto count = static_cast<std::uint32_t>(n.properties.size());
          // Indexed by the next property that may still be written: the fewest bytes to the end of
          // the object after its opening brace, after a value, and after a comma. At index `count`
          // the closing brace alone is left, while a comma there leads nowhere.
          n.afterOpen.assign(count + 1, 1);
          n.afterValue.assign(count + 1, 1);
          n.afterComma.assign(count + 1, kInf);
          std::uint64_t req = 0, cnt = 0;
          for (std::uint32_t a = count; a-- > 0;) {
            const auto& p = n.properties[a];
            if (!p.optional) {
              req = sum(req, sum(p.key.size(), nodes_[p.value].minLength));
              ++cnt;
            }
            // With cnt required properties left, a value before them costs cnt commas and the
            // brace, an opening brace one comma less. Two required integers named a and b give req
            // = 5 + 5 and afterOpen[0] = 12, so the object takes 13 bytes, as in {"a":0,"b":0}.
            n.afterValue[a] = cnt == 0 ? 1 : sum(req, cnt + 1);
            n.afterOpen[a] = cnt == 0 ? 1 : sum(req, cnt);
          }
          // A comma commits to another key, even when the rest are optional, so the cheapest
          // permitted key is taken. This needs the afterValue entries of higher indexes, hence a
          // second loop.
          for (std::uint32_t a = 0; a < count; ++a) {
            std::uint64_t best = kInf;
            for (std::uint32_t j = a; j <= keyLimit(n, a); ++j) {
              const auto& p = n.properties[j];
              best = std::min(best, sum(sum(p.key.size(), nodes_[p.value].minLength), n.afterValue[j + 1]));
            }
            n.afterComma[a] = best;
          }
          len = sum(1, n.afterOpen[0]);
          break;
        }
      }
      if (len < n.minLength) {
        n.minLength = len;
        changed = true;
      }
    }
  }
  // Still kInf when a value would have to contain itself, as with a required property that refers
  // back to its own object.
  if (nodes_[root].minLength >= kInf) return common::unexpected(std::string("no finite value fits the schema"));
  return {};
}

common::Result<Grammar, std::string> Grammar::fromSchema(const GenerationSchema& schema) {
  Grammar g;
  std::string error;
  const std::uint32_t root = g.addSchema(schema, error);
  if (!error.empty()) return common::unexpected(std::move(error));
  auto done = g.finish(root);
  if (!done) return common::unexpected(std::move(done).error());
  return g;
}

// ---- The automaton ----

namespace {

using Frame = JsonState::Frame;
using Path = JsonState::Path;

// A handler works on a private copy of the path, and one that returns without keep() or feed()
// drops it.
class Stepper {
 public:
  Stepper(const Grammar& g, Path* out, std::uint32_t& count) : g_(g), out_(out), count_(count) {}

  // Feeds the byte to a copy of path `in`, adding every surviving path to out.
  void feed(const Path& in, std::uint8_t c) {
    if (in.depth == 0) return;
    Path p;  // only the frames in use are copied: a path is mostly empty room
    p.depth = in.depth;
    std::memcpy(p.frames.data(), in.frames.data(), in.depth * sizeof(Frame));
    Frame& f = p.frames[p.depth - 1];
    if (f.node == kRoot) return;  // the value is complete: nothing may follow
    const Grammar::Node& n = g_.node(f.node);
    switch (n.kind) {
      case Kind::AnyOf:
        // An alternative takes the place of this frame instead of lying on top, so a choice uses
        // no depth and completed() never meets one as a parent. feed() copies the path, which
        // leaves p reusable for the next alternative.
        for (auto alt : n.alternatives) {
          f = Frame{alt, 0, 0, 0, 0, 0};
          feed(p, c);
        }
        return;
      case Kind::Wrapped: return wrapped(p, f, n, c);
      case Kind::Object: return object(p, f, n, c);
      case Kind::Array: return array(p, f, n, c);
      case Kind::String: return string(p, f, c);
      case Kind::Integer: return integer(p, f, c);
      case Kind::Double: return number(p, f, c);
      case Kind::Literals: return literals(p, f, n, c);
    }
  }

 private:
  void keep(const Path& p) {
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (out_[i].depth == p.depth && std::memcmp(out_[i].frames.data(), p.frames.data(), p.depth * sizeof(Frame)) == 0)
        return;
    }
    if (count_ >= JsonState::kMaxPaths) return;  // fewer options, never an invalid one
    auto& slot = out_[count_++];
    slot.depth = p.depth;
    std::memcpy(slot.frames.data(), p.frames.data(), p.depth * sizeof(Frame));
  }

  static bool push(Path& p, std::uint32_t node) {
    // A path that nests too deep is dropped. The bound also ends references that lead back to
    // themselves without reading a byte.
    if (p.depth >= JsonState::kMaxDepth) return false;
    p.frames[p.depth++] = Frame{node, 0, 0, 0, 0, 0};
    return true;
  }

  // The top value is complete: pop it and move its parent on.
  void completed(Path& p) {
    // A parent here is the root, an object, an array or a wrapper, since the other kinds never
    // push a frame. The loop goes on through wrappers without a suffix, which end together with
    // their content.
    --p.depth;
    while (p.depth > 0) {
      Frame& f = p.frames[p.depth - 1];
      if (f.node == kRoot) {
        f.phase = 1;
        return;
      }
      const Grammar::Node& n = g_.node(f.node);
      if (n.kind == Kind::Object) {
        f.phase = 5;
        f.a = f.b + 1;
        return;
      }
      if (n.kind == Kind::Array) {
        f.phase = 3;
        ++f.a;
        return;
      }
      // Wrapped
      if (n.suffix.empty()) {
        --p.depth;
        continue;
      }
      f.phase = 2;
      f.pos = 0;
      return;
    }
  }

  // A number ended at byte c, which belongs to what follows it.
  void endNumber(Path& p, std::uint8_t c) {
    // A number has no closing byte: in [12,3] the comma ends 12, and must then be read by the
    // array.
    completed(p);
    feed(p, c);
  }

  void wrapped(Path& p, Frame& f, const Grammar::Node& n, std::uint8_t c) {
    if (f.phase == 0) {
      if (f.pos < n.prefix.size()) {
        if (static_cast<std::uint8_t>(n.prefix[f.pos]) != c) return;
        ++f.pos;
        // The item is pushed with the last byte of the prefix, so the next byte goes straight to
        // it. With an empty prefix the current byte already belongs to the item and is fed on.
        if (f.pos == n.prefix.size()) {
          f.phase = 1;
          if (!push(p, n.item)) return;
        }
        return keep(p);
      }
      f.phase = 1;
      if (!push(p, n.item)) return;
      return feed(p, c);
    }
    // phase 2: the suffix
    if (static_cast<std::uint8_t>(n.suffix[f.pos]) != c) return;
    ++f.pos;
    if (f.pos == n.suffix.size()) completed(p);
    keep(p);
  }

  void object(Path& p, Frame& f, const Grammar::Node& n, std::uint8_t c) {
    const auto count = static_cast<std::uint32_t>(n.properties.size());
    // Phases: 0 before the brace, 1 after it, 2 after a comma, 3 inside a key, 4 while the value
    // lies on top, 5 after a value. `a` is the first property still allowed and `b` the one being
    // written.
    switch (f.phase) {
      case 0:
        if (c != '{') return;
        f.phase = 1;
        f.a = 0;
        return keep(p);
      case 1:
      case 2:
        if (c == '}' && f.phase == 1 && !requiredFrom(n, f.a)) {
          completed(p);
          return keep(p);
        }
        if (c != '"' || f.a >= count) return;
        f.mask = 0;
        // Bit j stands for property a + j. The candidates stop at the first required one, because
        // a required property cannot be skipped.
        for (std::uint32_t j = f.a; j <= keyLimit(n, f.a); ++j) f.mask |= std::uint64_t{1} << (j - f.a);
        f.phase = 3;
        f.pos = 0;
        [[fallthrough]];
      case 3: {
        std::uint64_t alive = 0;
        std::uint32_t complete = UINT32_MAX;
        // Candidates that disagree with the byte drop out: with keys id and ids, both live through
        // the d, then a quote leaves id and an s leaves ids.
        for (std::uint32_t j = 0; j < 64 && (f.mask >> j) != 0; ++j) {
          if (((f.mask >> j) & 1) == 0) continue;
          const std::string& key = n.properties[f.a + j].key;
          if (f.pos < key.size() && static_cast<std::uint8_t>(key[f.pos]) == c) {
            alive |= std::uint64_t{1} << j;
            if (f.pos + 1u == key.size()) complete = f.a + j;
          }
        }
        if (alive == 0) return;
        f.mask = alive;
        ++f.pos;
        if (complete != UINT32_MAX) {
          f.phase = 4;
          f.b = complete;
          if (!push(p, n.properties[complete].value)) return;
        }
        return keep(p);
      }
      case 5:
        if (c == '}' && !requiredFrom(n, f.a)) {
          completed(p);
          return keep(p);
        }
        if (c == ',' && f.a < count) {
          f.phase = 2;
          return keep(p);
        }
        return;
      default: return;
    }
  }

  void array(Path& p, Frame& f, const Grammar::Node& n, std::uint8_t c) {
    // Phases: 0 before the bracket, 1 after it, 2 while an item lies on top, 3 after an item; `a`
    // counts finished items.
    switch (f.phase) {
      case 0:
        if (c != '[') return;
        f.phase = 1;
        f.a = 0;
        return keep(p);
      case 1:
        if (c == ']') {
          if (n.minItems > 0) return;
          completed(p);
          return keep(p);
        }
        if (n.maxItems == 0) return;
        f.phase = 2;
        if (!push(p, n.item)) return;
        return feed(p, c);
      case 3:
        if (c == ']' && f.a >= n.minItems) {
          completed(p);
          return keep(p);
        }
        if (c == ',' && f.a < n.maxItems) {
          f.phase = 2;
          if (!push(p, n.item)) return;
          return keep(p);
        }
        return;
      default: return;
    }
  }

  void string(Path& p, Frame& f, std::uint8_t c) {
    switch (f.phase) {
      case 0:
        if (c != '"') return;
        f.phase = 1;
        return keep(p);
      case 1:
        if (c == '"') {
          completed(p);
          return keep(p);
        }
        if (c == '\\') {
          f.phase = 2;
          return keep(p);
        }
        if (c < 0x20) return;
        if (c < 0x80) return keep(p);
        // The first byte of a multi-byte sequence sets how many follow and
        // the range of the next one (RFC 3629: no overlong forms, no surrogates).
        if (c >= 0xC2 && c <= 0xDF) return utf8(p, f, 1, 0x80, 0xBF);
        if (c == 0xE0) return utf8(p, f, 2, 0xA0, 0xBF);
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return utf8(p, f, 2, 0x80, 0xBF);
        if (c == 0xED) return utf8(p, f, 2, 0x80, 0x9F);
        if (c == 0xF0) return utf8(p, f, 3, 0x90, 0xBF);
        if (c >= 0xF1 && c <= 0xF3) return utf8(p, f, 3, 0x80, 0xBF);
        if (c == 0xF4) return utf8(p, f, 3, 0x80, 0x8F);
        return;
      case 2:
        if (c == 'u') {
          f.phase = 3;
          f.pos = 0;
          f.b = 0;
          return keep(p);
        }
        if (std::strchr("\"\\/bfnrt", c) == nullptr || c == 0) return;
        f.phase = 1;
        return keep(p);
      case 3:
        if (!isHex(c)) return;
        // No escaped surrogates: a lone one is not text.
        if (f.pos == 0 && (c == 'd' || c == 'D')) f.b = 1;
        // Codes from D800 to DFFF are refused here: D7FF passes, D8 fails on its second digit.
        if (f.pos == 1 && f.b == 1 && !(c >= '0' && c <= '7')) return;
        if (++f.pos == 4) f.phase = 1;
        return keep(p);
      case 4: {
        const auto lo = static_cast<std::uint8_t>(f.b & 0xFF), hi = static_cast<std::uint8_t>(f.b >> 8);
        if (c < lo || c > hi) return;
        // Only the second byte of a character has a special range, so the rest fall back to 80 to
        // BF. For E2 82 AC, `a` starts at 2, drops to 1 after 82, and AC returns to phase 1.
        f.b = 0xBF80;
        if (--f.a == 0) f.phase = 1;
        return keep(p);
      }
      default: return;
    }
  }

  void utf8(Path& p, Frame& f, std::uint32_t follow, std::uint32_t lo, std::uint32_t hi) {
    f.phase = 4;
    f.a = follow;
    f.b = lo | (hi << 8);
    keep(p);
  }

  void integer(Path& p, Frame& f, std::uint8_t c) {
    // Phases: 0 at the start, 1 after a minus, 2 after a leading zero, 3 in digits counted by
    // `pos`. After a leading zero no digit may follow, so 07 is refused.
    switch (f.phase) {
      case 0:
        if (c == '-') {
          f.phase = 1;
          return keep(p);
        }
        [[fallthrough]];
      case 1:
        if (c == '0') {
          f.phase = 2;
          return keep(p);
        }
        if (c >= '1' && c <= '9') {
          f.phase = 3;
          f.pos = 1;
          return keep(p);
        }
        return;
      case 2: return endNumber(p, c);
      case 3:
        // At most 18 digits: every such integer is exact in 64 bits.
        if (isDigit(c)) {
          if (f.pos >= 18) return;
          ++f.pos;
          return keep(p);
        }
        return endNumber(p, c);
      default: return;
    }
  }

  // -?(0|[1-9]d{0,14})(.d{1,15})?([eE][+-]?d{1,2})?: always a finite double.
  void number(Path& p, Frame& f, std::uint8_t c) {
    auto to = [&](std::uint8_t phase, std::uint16_t pos) {
      f.phase = phase;
      f.pos = pos;
      keep(p);
    };
    // Phases: 2 after a leading zero, 3 in the whole part, 4 after the point, 5 in the fraction, 6
    // after e, 7 after its sign, 8 in the exponent. A number may end in 2, 3, 5 and 8; the others
    // still need a digit, so 1. and 1e are incomplete. `pos` counts digits of the current part.
    switch (f.phase) {
      case 0:
        if (c == '-') return to(1, 0);
        [[fallthrough]];
      case 1:
        if (c == '0') return to(2, 0);
        if (c >= '1' && c <= '9') return to(3, 1);
        return;
      case 2:
      case 3:
        if (f.phase == 3 && isDigit(c)) return f.pos < 15 ? to(3, static_cast<std::uint16_t>(f.pos + 1)) : void();
        if (c == '.') return to(4, 0);
        if (c == 'e' || c == 'E') return to(6, 0);
        return endNumber(p, c);
      case 4: return isDigit(c) ? to(5, 1) : void();
      case 5:
        if (isDigit(c)) return f.pos < 15 ? to(5, static_cast<std::uint16_t>(f.pos + 1)) : void();
        if (c == 'e' || c == 'E') return to(6, 0);
        return endNumber(p, c);
      case 6:
        if (c == '+' || c == '-') return to(7, 0);
        [[fallthrough]];
      case 7: return isDigit(c) ? to(8, 1) : void();
      case 8:
        if (isDigit(c)) return f.pos < 2 ? to(8, static_cast<std::uint16_t>(f.pos + 1)) : void();
        return endNumber(p, c);
      default: return;
    }
  }

  void literals(Path& p, Frame& f, const Grammar::Node& n, std::uint8_t c) {
    if (f.phase == 0) {
      f.phase = 1;
      f.a = 0;
      f.b = static_cast<std::uint32_t>(n.literals.size());
      f.pos = 0;
    }
    // The candidates share their first `pos` bytes, so those with byte c
    // next form one run of the sorted list.
    std::uint32_t lo = f.b, hi = f.a;
    for (std::uint32_t i = f.a; i < f.b; ++i) {
      const std::string& l = n.literals[i];
      if (f.pos < l.size() && static_cast<std::uint8_t>(l[f.pos]) == c) {
        lo = std::min(lo, i);
        hi = i + 1;
      }
    }
    if (lo >= hi) return;
    f.a = lo;
    f.b = hi;
    ++f.pos;
    if (hi - lo == 1 && n.literals[lo].size() == f.pos) completed(p);
    keep(p);
  }

  const Grammar& g_;
  Path* out_;
  std::uint32_t& count_;
};

// Fewest bytes that complete a path, frame by frame from the top.
std::uint64_t remaining(const Grammar& g, const Path& p) {
  std::uint64_t total = 0;
  // A frame adds what it needs once the frames above it are done, so a value already on the stack
  // is counted by its own frame and not by its parent.
  for (std::uint32_t i = p.depth; i-- > 0;) {
    const Frame& f = p.frames[i];
    if (f.node == kRoot) continue;
    const Grammar::Node& n = g.node(f.node);
    std::uint64_t r = 0;
    switch (n.kind) {
      case Kind::AnyOf: r = n.minLength; break;
      case Kind::Wrapped:
        if (f.phase == 0) {
          r = sum(n.prefix.size() - f.pos + n.suffix.size(), g.node(n.item).minLength);
        } else {
          r = n.suffix.size() - (f.phase == 2 ? f.pos : 0);
        }
        break;
      case Kind::Object:
        switch (f.phase) {
          case 0: r = n.minLength; break;
          case 1: r = n.afterOpen[f.a]; break;
          case 2: r = n.afterComma[f.a]; break;
          case 3: {
            r = kInf;
            for (std::uint32_t j = 0; j < 64 && (f.mask >> j) != 0; ++j) {
              if (((f.mask >> j) & 1) == 0) continue;
              const auto& prop = n.properties[f.a + j];
              r = std::min(r, sum(sum(prop.key.size() - f.pos, g.node(prop.value).minLength), n.afterValue[f.a + j + 1]));
            }
            break;
          }
          case 4: r = n.afterValue[f.b + 1]; break;
          default: r = n.afterValue[f.a]; break;
        }
        break;
      case Kind::Array: {
        const std::uint64_t item = sum(1, g.node(n.item).minLength);
        // An item being read counts as had, since its own frame adds its bytes.
        const std::uint64_t have = f.phase == 2 ? f.a + 1 : f.a;
        if (f.phase == 0) {
          r = n.minLength;
        } else if (f.phase == 1) {
          r = n.minItems == 0 ? 1 : sum(mul(n.minItems, item), 0);  // items with commas, minus one comma, plus ]
        } else {
          // A missing item costs a comma and itself. With a minimum of 3 and one integer done, 2 *
          // 2 + 1 = 5 bytes are left, as in ,0,0].
          r = sum(mul(n.minItems > have ? n.minItems - have : 0, item), 1);
        }
        break;
      }
      case Kind::String: {
        static constexpr std::uint64_t kByPhase[] = {2, 1, 2, 0, 0};
        r = f.phase == 3 ? 4u - f.pos + 1 : f.phase == 4 ? f.a + 1 : kByPhase[f.phase];
        break;
      }
      case Kind::Integer: r = f.phase <= 1 ? 1 : 0; break;
      case Kind::Double: r = (f.phase <= 1 || f.phase == 4 || f.phase == 6 || f.phase == 7) ? 1 : 0; break;
      case Kind::Literals:
        if (f.phase == 0) {
          r = n.minLength;
        } else {
          r = kInf;
          for (std::uint32_t k = f.a; k < f.b; ++k) r = std::min<std::uint64_t>(r, n.literals[k].size() - f.pos);
        }
        break;
    }
    total = sum(total, r);
  }
  return total;
}

// Whether the path can stop here: a number in an accepting phase ends, and
// the references around it with it.
bool endable(const Grammar& g, Path p) {
  if (p.depth == 0) return false;
  const Frame& top = p.frames[p.depth - 1];
  if (top.node == kRoot) return top.phase == 1;
  const Grammar::Node& n = g.node(top.node);
  const bool accepting = (n.kind == Kind::Integer && (top.phase == 2 || top.phase == 3)) ||
                         (n.kind == Kind::Double && (top.phase == 2 || top.phase == 3 || top.phase == 5 || top.phase == 8));
  if (!accepting) return false;
  // Strips wrappers down to the root: a suffix, an object or an array around the number still
  // needs bytes, so the path cannot stop.
  for (--p.depth; p.depth > 0; --p.depth) {
    const Frame& f = p.frames[p.depth - 1];
    if (f.node == kRoot) return true;
    const Grammar::Node& parent = g.node(f.node);
    if (parent.kind != Kind::Wrapped || !parent.suffix.empty()) return false;
  }
  return false;
}

}  // namespace

// Starts with the root frame below and the grammar's root node above it. The grammar is held by
// pointer and must outlive the state.
JsonState::JsonState(const Grammar& grammar) : grammar_(&grammar), paths_(1) {
  Path& p = path_[0];
  p.depth = 2;
  p.frames[0] = Frame{kRoot, 0, 0, 0, 0, 0};
  p.frames[1] = Frame{grammar.root(), 0, 0, 0, 0, 0};
}

void JsonState::copyFrom(const JsonState& other) {
  grammar_ = other.grammar_;
  paths_ = other.paths_;
  for (std::uint32_t i = 0; i < paths_; ++i) {
    path_[i].depth = other.path_[i].depth;
    std::memcpy(path_[i].frames.data(), other.path_[i].frames.data(), other.path_[i].depth * sizeof(Frame));
  }
}

bool JsonState::feedInto(std::uint8_t byte, JsonState& out) const {
  out.grammar_ = grammar_;
  // Cleared before the paths are read, so `out` must not be this state itself.
  out.paths_ = 0;
  Stepper s(*grammar_, out.path_.data(), out.paths_);
  for (std::uint32_t i = 0; i < paths_; ++i) s.feed(path_[i], byte);
  return out.paths_ > 0;
}

bool JsonState::feed(std::uint8_t byte) {
  JsonState next;
  if (!feedInto(byte, next)) return false;
  copyFrom(next);
  return true;
}

bool JsonState::feed(std::string_view bytes) {
  JsonState next;
  next.copyFrom(*this);
  for (char c : bytes) {
    if (!next.feed(static_cast<std::uint8_t>(c))) return false;
  }
  copyFrom(next);
  return true;
}

bool JsonState::canEnd() const {
  for (std::uint32_t i = 0; i < paths_; ++i) {
    if (endable(*grammar_, path_[i])) return true;
  }
  return false;
}

// Stricter than canEnd(): all paths are complete, so no further byte fits. After 12 for a bare
// integer canEnd() is true but done() is false, as another digit may follow.
bool JsonState::done() const {
  for (std::uint32_t i = 0; i < paths_; ++i) {
    const Path& p = path_[i];
    if (!(p.depth == 1 && p.frames[0].phase == 1)) return false;
  }
  return paths_ > 0;
}

// True if all paths stand between characters of a free string; a choice from fixed literals does
// not count, nor does a point inside an escape or a multi-byte character.
bool JsonState::inStringBody() const {
  for (std::uint32_t i = 0; i < paths_; ++i) {
    const Path& p = path_[i];
    const Frame& top = p.frames[p.depth - 1];
    if (top.node == kRoot || grammar_->node(top.node).kind != Kind::String || top.phase != 1) return false;
  }
  return paths_ > 0;
}

std::uint64_t JsonState::minRemaining() const {
  std::uint64_t best = kInf;
  for (std::uint32_t i = 0; i < paths_; ++i) best = std::min(best, remaining(*grammar_, path_[i]));
  return best;
}

}  // namespace model::gguf
