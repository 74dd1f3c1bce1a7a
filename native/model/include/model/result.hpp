#pragma once
// A value or the reason there is none. The model layer's operations return
// these instead of throwing, so that failures travel as values across worker
// threads and callbacks.
//
// Shaped like std::expected (which g++ 12 offers only in C++23): test with
// `if (result)`, read with `*result` or `result.value()`, and `error()`.
// When T and E are the same type, build the failure with `model::unexpected`.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace model {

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

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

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
  Result() = default;

  template <class U>
    requires std::is_convertible_v<U, E>
  Result(U&& error) : error_(std::in_place, std::forward<U>(error)) {}

  template <class U>
  Result(Unexpected<U> failure) : error_(std::in_place, std::move(failure.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace model
