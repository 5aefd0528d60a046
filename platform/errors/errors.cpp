#include "platform/errors/errors.hpp"

namespace platform::errors {

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error New(std::string message) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Wrap(std::string_view name, Error inner) {
  if (!inner) return inner;
  std::string msg;
  msg.reserve(name.size() + 2 + inner.Message().size());
  msg.append(name).append(": ").append(inner.Message());
  return WithCause(std::move(msg), std::move(inner));
}

Error WithCause(std::string message, Error cause) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  node->cause = std::move(cause);
  return Error(std::move(node));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace platform::errors
