#pragma once
// Message texts with the placeholders the sidecar's messages use:
// %s text, %d integer, %v plain value (an error's message), %q quoted text
// (the rules are in http/quote.hpp), %w an error's message kept as the cause,
// %% a percent sign. A mismatched argument shows inline as "%!verb(type=value)"
// and a missing one as "%!verb(MISSING)", so a bad format never loses the message.

#include "http/quote.hpp"

#include <tailnet_node/result.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sidecar {

// One argument, held by reference for the duration of one format call.
class FormatArg {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, const tailnet_node::Error*>;

  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const char* s) : v_(std::string_view(s)) {}
  FormatArg(bool b) : v_(b) {}
  FormatArg(const tailnet_node::Error& e) : v_(&e) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  FormatArg(U u) : v_(static_cast<std::uint64_t>(u)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string vformat(std::string_view fmt, std::span<const FormatArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(args)...};
  return vformat(fmt, list);
}

// An error whose message is the formatted text; a %w argument's message is
// its cause (errors are their text, so keeping the cause means keeping it verbatim).
template <class... A>
tailnet_node::Error errorf(std::string_view fmt, const A&... args) {
  return tailnet_node::Error{format(fmt, args...)};
}

using http::quote;

}  // namespace sidecar
