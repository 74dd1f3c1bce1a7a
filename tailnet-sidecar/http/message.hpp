#pragma once
// HTTP/1.1 message heads as plain values. Names keep the case they arrived
// in; lookups ignore ASCII case. Nothing here touches a socket.

#include <common/ascii.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::http {

struct Field {
  std::string name;
  std::string value;
};

// A field by reference, for a head written at once from values that outlive
// the write.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

class Headers {
 public:
  // The first value of the name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> getAll(std::string_view name) const;
  // fn(value) for every value of the name, in order; no copy, no allocation.
  template <class F>
  void forEach(std::string_view name, F&& fn) const {
    for (const auto& f : fields_)
      if (common::equalsIgnoringCase(f.name, name)) fn(std::string_view(f.value));
  }
  // How many values the name has, the first of them, and whether all are equal.
  struct Values {
    std::size_t count = 0;
    std::string_view first;
    bool allEqual = true;
  };
  Values values(std::string_view name) const;
  void reserve(std::size_t n) { fields_.reserve(n); }
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) != 0; }
  void add(std::string name, std::string value);
  // Replaces every earlier value of the name.
  void set(std::string name, std::string value);
  void erase(std::string_view name);
  template <class Predicate>
  void eraseIf(Predicate predicate) {
    std::erase_if(fields_, predicate);
  }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct RequestHead {
  std::string method;
  std::string target;  // origin form ("/path?query") or "*", as sent
  int versionMinor = 1;
  Headers headers;

  std::string_view path() const;   // target up to "?"
  std::string_view query() const;  // after "?", without it
};

struct ResponseHead {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  int versionMinor = 1;
  Headers headers;
};

std::string_view reasonPhrase(int status);

// True when the comma-separated header values hold the token (ASCII case ignored).
bool hasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace sidecar::http
