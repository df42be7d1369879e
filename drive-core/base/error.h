// The system's one error value and the result type built on it.
//
// An Error is a chain of layers. The outermost layer's message is the short display; the long
// display (`chain_text`) appends the message of each cause after ": ". Any layer may carry a
// typed payload (for instance an API error or a size refusal) that callers find again with
// `find<T>()`. Errors are values: nothing in the system throws them.
#pragma once

#include <any>
#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto {

class Error;

// A typed error that can ride inside an Error: a copyable value whose `display()` gives the
// complete text shown to the user. `display()` is checked first and Error itself is left out,
// so that checking whether Error is copyable never asks whether Error is a payload (which some
// compilers refuse as a constraint that depends on itself).
template <class P>
concept ErrorPayload = !std::same_as<std::remove_cvref_t<P>, Error> && requires(const P& p) {
  { p.display() } -> std::convertible_to<std::string>;
}
&&std::copy_constructible<P>;

class Error {
 public:
  // A bare message error.
  explicit Error(std::string message) { layers_.push_back({std::move(message), {}}); }

  // A typed error; its message is the payload's display text. Implicit, so that a result
  // carrying a typed error converts into a general one with the plain propagating step.
  template <ErrorPayload P>
  Error(P payload) {  // NOLINT(google-explicit-constructor)
    std::string text = payload.display();
    layers_.push_back({std::move(text), std::any(std::move(payload))});
  }

  // A new error whose message is `message` and whose cause is this error.
  [[nodiscard]] Error context(std::string message) const& {
    Error outer = *this;
    outer.layers_.push_back({std::move(message), {}});
    return outer;
  }
  [[nodiscard]] Error context(std::string message) && {
    layers_.push_back({std::move(message), {}});
    return std::move(*this);
  }

  // Short display: the outermost message.
  [[nodiscard]] const std::string& message() const { return layers_.back().message; }

  // Long display: the outermost message, then ": " and the message of each cause in turn.
  [[nodiscard]] std::string chain_text() const;

  // The messages from the outermost to the innermost.
  [[nodiscard]] std::vector<std::string> messages() const;

  // The first payload of type P, searching from the outermost layer inwards; null when none.
  template <class P>
  [[nodiscard]] const P* find() const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (const P* p = std::any_cast<P>(&it->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Layer {
    std::string message;
    std::any payload;
  };
  std::vector<Layer> layers_;  // innermost first; never empty
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("Bundle invalide");`
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(std::in_place, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

namespace detail {
template <class T, class E>
T take_value(std::expected<T, E>&& result) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*result);
  }
}
}  // namespace detail

}  // namespace velto

// Evaluates a result expression; on failure returns its error from the enclosing function
// (converted to the enclosing function's error type), otherwise yields its value.
//   auto key = VELTO_TRY(unwrap_key(kek, context, wrapped));
//
// Use it as a whole statement, the initialiser of a local, a condition, or the only argument of
// a call; never inside a braced initialiser nor as a later argument. The macro returns from the
// middle of the expression, and GCC does not destroy what the initialiser or the call had
// already built (`{VELTO_TRY(a), VELTO_TRY(b)}` leaks the value of `a` when `b` fails). Bind
// each result to a local first, then build. `scripts/check-try.py` refuses both forms.
#define VELTO_TRY(...)                                              \
  ({                                                                \
    auto velto_try_result_ = (__VA_ARGS__);                         \
    if (!velto_try_result_.has_value())                             \
      return std::unexpected(std::move(velto_try_result_).error()); \
    ::velto::detail::take_value(std::move(velto_try_result_));      \
  })

// As VELTO_TRY, but the error returned is wrapped in a new outer message. Same rule of use.
//   auto file = VELTO_TRY_CONTEXT(open(path), fmt::format("Ouverture de {}", path));
#define VELTO_TRY_CONTEXT(expr, message)                                          \
  ({                                                                              \
    auto velto_try_result_ = (expr);                                              \
    if (!velto_try_result_.has_value())                                           \
      return std::unexpected(                                                     \
          ::velto::Error(std::move(velto_try_result_).error()).context(message)); \
    ::velto::detail::take_value(std::move(velto_try_result_));                    \
  })
