// Errors as values.
//
// An Error is an immutable, cheap-to-copy handle: a message, an optional
// wrapped cause and an optional typed payload. The empty Error means success.
// Wrapping writes "name: inner" and keeps the inner error reachable, so a
// caller finds a payload or a sentinel anywhere in the chain:
//
//   Error err = errors::Wrap("svc.repo.GetAll", inner);
//   if (const auto* s = errors::As<domain::SuspendedError>(err)) { ... }
//   if (errors::Is(err, context::Canceled())) { ... }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace platform::errors {

namespace detail {
struct Node;
}

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error (the empty Error is success).
  explicit operator bool() const { return node_ != nullptr; }
  bool Empty() const { return node_ == nullptr; }

  // The full text of the error; empty for success.
  const std::string& Message() const;
  // The wrapped error, or the empty Error.
  Error Cause() const;

  // Same node (sentinel comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  using Node = detail::Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;

  friend Error New(std::string message);
  friend Error Wrap(std::string_view name, Error inner);
  friend Error WithCause(std::string message, Error cause);
  template <class T>
  friend Error Of(T value);
  template <class T>
  friend const T* As(const Error& err);
};

namespace detail {
struct Node {
  std::string message;
  Error cause;
  std::shared_ptr<const void> payload;
  std::type_index payload_type = typeid(void);
};
}  // namespace detail

inline Error Error::Cause() const { return node_ ? node_->cause : Error(); }

// A new error with the given text.
Error New(std::string message);

// "name: inner", keeping inner as the cause. Wrapping the empty Error gives
// the empty Error, so `return Wrap("x", Step());` passes success through.
Error Wrap(std::string_view name, Error inner);

// An error with its own full message that still keeps `cause` reachable.
Error WithCause(std::string message, Error cause);

// A text in double quotes with quotes, backslashes and control characters escaped
// (the "%q" of messages).
std::string Quote(std::string_view s);

// Whether `target` (a sentinel) is `err` or any error in its chain.
bool Is(const Error& err, const Error& target);

// An error carrying a typed value. T provides `std::string Message() const`
// and, when it wraps another error, `Error Unwrap() const`.
template <class T>
Error Of(T value) {
  auto node = std::make_shared<Error::Node>();
  node->message = value.Message();
  if constexpr (requires { value.Unwrap(); }) node->cause = value.Unwrap();
  node->payload_type = typeid(T);
  node->payload = std::make_shared<const T>(std::move(value));
  return Error(std::move(node));
}

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e->node_; e = &e->node_->cause) {
    if (e->node_->payload_type == typeid(T)) return static_cast<const T*>(e->node_->payload.get());
  }
  return nullptr;
}

}  // namespace platform::errors

// Returns early with the error of an expression that yields an Error.
#define RETURN_IF_ERROR(expr)                                 \
  do {                                                        \
    if (::platform::errors::Error err_ = (expr)) return err_; \
  } while (0)
