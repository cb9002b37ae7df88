// The result type of every fallible function: `expected<T, E>` and `unexpected<E>`.
//
// g++ 12 ships std::expected; clang 14 (used for the libFuzzer builds) cannot compile
// libstdc++'s <expected>. There a small stand-in with the same interface subset is used,
// so the code base spells one name everywhere.
//
// Passing an error up takes one line, so that the happy path reads straight down:
//   RETURN_IF_ERROR(write_header(out));            // expected<void, E> or any expected
//   ASSIGN_OR_RETURN(auto file, File::open(path));  // declares `file` from the value
//   ASSIGN_OR_RETURN(count, read_count(cursor));    // assigns to an existing variable
// Both return `unexpected(error)` from the enclosing function, whose error type must be
// constructible from the expression's. They are statements, not expressions (statement
// expressions are not standard C++): ASSIGN_OR_RETURN expands to several statements, so it
// cannot be the unbraced body of an `if` or a loop.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace wendlecrow {
using std::expected;
using std::unexpected;
}  // namespace wendlecrow

#else
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace wendlecrow {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E error) : error_(std::move(error)) {}
  constexpr E& error() & { return error_; }
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, expected>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, unexpected<E> >)constexpr expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(unexpected<G> error)
      : state_(std::in_place_index<1>, std::move(error).error()) {}

  constexpr bool has_value() const { return state_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& operator*() & { return std::get<0>(state_); }
  constexpr const T& operator*() const& { return std::get<0>(state_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(state_)); }
  constexpr T* operator->() { return &std::get<0>(state_); }
  constexpr const T* operator->() const { return &std::get<0>(state_); }
  constexpr T& value() & { return std::get<0>(state_); }
  constexpr const T& value() const& { return std::get<0>(state_); }
  constexpr T&& value() && { return std::get<0>(std::move(state_)); }
  constexpr E& error() & { return std::get<1>(state_); }
  constexpr const E& error() const& { return std::get<1>(state_); }
  constexpr E&& error() && { return std::get<1>(std::move(state_)); }
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(unexpected<G> error) : error_(std::move(error).error()), ok_(false) {}

  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void operator*() const {}
  constexpr void value() const { assert(ok_); }
  constexpr E& error() & { return error_; }
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace wendlecrow
#endif

#define WENDLECROW_CONCAT_INNER(a, b) a##b
#define WENDLECROW_CONCAT(a, b) WENDLECROW_CONCAT_INNER(a, b)

// Each expansion names its temporary after __COUNTER__, so that nested uses (a lambda passed to
// a call inside another one) do not shadow each other.
#define RETURN_IF_ERROR(expr) \
  WENDLECROW_RETURN_IF_ERROR_IMPL(WENDLECROW_CONCAT(wendlecrow_status_, __COUNTER__), expr)

#define WENDLECROW_RETURN_IF_ERROR_IMPL(status, expr)                  \
  do {                                                                 \
    if (auto status = (expr); !status) {                               \
      return ::wendlecrow::unexpected(std::move(status).error());      \
    }                                                                  \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr) \
  WENDLECROW_ASSIGN_OR_RETURN_IMPL(WENDLECROW_CONCAT(wendlecrow_result_, __COUNTER__), lhs, expr)

#define WENDLECROW_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)                  \
  auto result = (expr);                                                      \
  if (!result) return ::wendlecrow::unexpected(std::move(result).error());   \
  lhs = std::move(*result)
