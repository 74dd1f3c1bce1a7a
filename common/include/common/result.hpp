#pragma once
// A value or the reason there is none: every layer returns these instead of
// throwing, so that failures travel as values across threads, callbacks and
// coroutines to the one place that reports them.
//
// Shaped like std::expected (which g++ 12 offers only in C++23): test with
// `if (result)` or `ok()`, read with `*result` or `value()`, and `error()`.
// When T and E convert to each other, build the failure with
// `common::unexpected(error)`.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Exact types first, then implicit conversions only: aggregates are
  // "constructible" from almost anything in C++20, and JSON values convert to
  // strings, which would make these two ambiguous.
  template <class U = T>
    requires(std::is_same_v<std::decay_t<U>, T> || (std::is_convertible_v<U, T> && !std::is_convertible_v<U, E>))
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class U>
    requires(!std::is_same_v<std::decay_t<U>, T> &&
             (std::is_same_v<std::decay_t<U>, E> || (std::is_convertible_v<U, E> && !std::is_convertible_v<U, T>)))
  Result(U&& error) : v_(std::in_place_index<1>, std::forward<U>(error)) {}

  template <class U>
  Result(Unexpected<U> failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;  // success

  template <class U>
    requires std::is_convertible_v<U, E>
  Result(U&& error) : error_(std::in_place, std::forward<U>(error)) {}

  template <class U>
  Result(Unexpected<U> failure) : error_(std::in_place, std::move(failure.error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace common
