/*
 * Builds errors as fresh nodes and walks their cause chains. New, Wrap and WithCause each allocate
 * a new node, so two errors with the same text still differ for == and Is. Wrap joins "name:
 * inner" and keeps inner as the cause, so nested wraps read "outer: middle: payload acme".
 */
#include "platform/errors/errors.hpp"

#include "platform/text/utf8.hpp"

namespace platform::errors {

const std::string& Error::Message() const {
  // A static empty string keeps the returned reference valid for the empty Error.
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
  static const char hex[] = "0123456789abcdef";
  auto hexOf = [&](std::string& out, const char* prefix, char32_t v, int digits) {
    out += prefix;
    for (int d = digits - 1; d >= 0; --d) out += hex[(v >> (4 * d)) & 15];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) {
      hexOf(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r.value < 0x20 || r.value == 0x7F)
          hexOf(out, "\\x", r.value, 2);
        else if (text::IsPrint(r.value))
          out.append(s.substr(i, r.size));
        else if (r.value < 0x10000)
          hexOf(out, "\\u", r.value, 4);
        else
          hexOf(out, "\\U", r.value, 8);
    }
    i += r.size;
  }
  return out + "\"";
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; otherwise the causes are followed and compared by
  // node.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace platform::errors
