// Failures as values: the error pattern every component follows.
//
// A fallible function returns `std::expected<T, ComponentError>` and is
// marked [[nodiscard]]. Each component has its own small error type: a fixed
// kind to branch on, the details, and `message()`, the sentence meant for the
// person (wire errors carry exactly that text). Callers never match on the
// text. For example:
//
//   // The error of the documents store.
//   struct StoreError {
//     enum class Kind { kNotFound, kCorrupt, kIo };
//     Kind kind;
//     std::string detail;   // what went wrong, e.g. the OS error text
//     std::string context;  // outer steps, innermost last ("opening chat c1")
//
//     std::string message() const { return with_context_prefix(context, detail); }
//     void add_context(std::string_view step) { prepend_context(context, step); }
//   };
//
// Context is added on the way up, as a prefix: "while opening chat c1: disk
// full". Early returns keep call sites flat:
//
//   std::expected<Chat, StoreError> load(std::string_view id) {
//     QUARN_ASSIGN_OR_RETURN(auto bytes, read_blob(id));   // bytes is the value
//     QUARN_TRY(check(bytes));                              // expected<void, E>
//     QUARN_TRY_CONTEXT(verify(bytes), "checking chat " + std::string(id));
//     QUARN_ASSIGN_OR_RETURN(Chat chat, decode(bytes), [](DecodeError e) {
//       return StoreError{StoreError::Kind::kCorrupt, e.text(), {}};
//     });
//     return chat;
//   }
//
// The macros work with any std::expected; the error of the expression must
// convert to the function's error type (or be mapped by the optional last
// argument). Assertions are for broken invariants only; outside input always
// comes back as an error value.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::base {

// What every component error offers: the sentence meant for the person.
template <class E>
concept PersonReadableError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

// An error type that takes context steps on the way up.
template <class E>
concept ContextualError = PersonReadableError<E> && requires(E& e, std::string_view step) { e.add_context(step); };

// Adds the step "while {step}" in front of the context already gathered:
// context "reading x", step "opening chat c1" -> "opening chat c1: reading x".
inline void prepend_context(std::string& context, std::string_view step) {
  if (context.empty()) {
    context.assign(step);
  } else {
    std::string joined(step);
    joined.append(": ");
    joined.append(context);
    context = std::move(joined);
  }
}

// "while {context}: {detail}", or just the detail without context.
inline std::string with_context_prefix(std::string_view context, std::string_view detail) {
  if (context.empty()) return std::string(detail);
  std::string out = "while ";
  out.append(context);
  out.append(": ");
  out.append(detail);
  return out;
}

// A plain error with only a sentence, for small components with nothing to
// branch on.
struct SimpleError {
  std::string text;
  std::string context;

  [[nodiscard]] std::string message() const { return with_context_prefix(context, text); }
  void add_context(std::string_view step) { prepend_context(context, step); }
};

// Passes a failed result on with one more context step; a success unchanged.
template <class T, ContextualError E>
[[nodiscard]] std::expected<T, E> with_context(std::expected<T, E> result, std::string_view step) {
  if (!result) result.error().add_context(step);
  return result;
}

namespace internal {

template <class E>
E&& map_error(E&& e) {
  return std::forward<E>(e);
}

template <class E, class F>
decltype(auto) map_error(E&& e, F&& f) {
  return std::forward<F>(f)(std::forward<E>(e));
}

}  // namespace internal
}  // namespace quarn::base

#define QUARN_INTERNAL_CONCAT2(a, b) a##b
#define QUARN_INTERNAL_CONCAT(a, b) QUARN_INTERNAL_CONCAT2(a, b)
#define QUARN_INTERNAL_TMP QUARN_INTERNAL_CONCAT(quarn_try_tmp_, __LINE__)

// Evaluates `expr` (a std::expected); on failure returns its error from the
// enclosing function, passed through the optional mapper `map(error)`.
#define QUARN_TRY(expr, ...)                                                              \
  do {                                                                                    \
    auto quarn_try_result = (expr);                                                       \
    if (!quarn_try_result) {                                                              \
      return ::std::unexpected(::quarn::base::internal::map_error(                        \
          ::std::move(quarn_try_result).error() __VA_OPT__(, ) __VA_ARGS__));             \
    }                                                                                     \
  } while (false)

// Like QUARN_TRY, then adds the context step `step` (a string) to the error,
// which must be a ContextualError of the function's error type.
#define QUARN_TRY_CONTEXT(expr, step)                                 \
  do {                                                                \
    auto quarn_try_result = (expr);                                   \
    if (!quarn_try_result) {                                          \
      auto quarn_try_error = ::std::move(quarn_try_result).error();   \
      quarn_try_error.add_context(step);                              \
      return ::std::unexpected(::std::move(quarn_try_error));         \
    }                                                                 \
  } while (false)

// Evaluates `expr` (a std::expected<T, E>); on failure returns its error
// (through the optional mapper), else declares or assigns `lhs` from the
// value, moved out: QUARN_ASSIGN_OR_RETURN(auto x, f()); or (x, f()).
// Expands to more than one statement: not for an unbraced if/else branch.
#define QUARN_ASSIGN_OR_RETURN(lhs, expr, ...)                                   \
  auto QUARN_INTERNAL_TMP = (expr);                                              \
  if (!QUARN_INTERNAL_TMP) {                                                     \
    return ::std::unexpected(::quarn::base::internal::map_error(                 \
        ::std::move(QUARN_INTERNAL_TMP).error() __VA_OPT__(, ) __VA_ARGS__));    \
  }                                                                              \
  lhs = *::std::move(QUARN_INTERNAL_TMP)
