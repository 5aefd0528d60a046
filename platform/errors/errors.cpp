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

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace platform::errors
