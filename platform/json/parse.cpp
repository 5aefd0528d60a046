/*
 * Wraps nlohmann::json parsing so that parse exceptions come back as errors::Error values carrying
 * the exception's message. It also names a value's kind in one word and writes documents back
 * through Writer by walking them recursively. ParseString builds on Parse, and Text builds on
 * Write.
 */
#include "platform/json/parse.hpp"

#include <sstream>

namespace platform::json {

std::expected<Value, errors::Error> Parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
}

std::expected<Value, errors::Error> ParseFirst(std::string_view text) {
  try {
    // The text is copied into a string stream; operator>> reads one value and stops, so trailing
    // content is left unread instead of failing the parse as it would in Parse.
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;  // a stream read takes one value and leaves the rest
    return v;
  } catch (const Value::exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
}

std::expected<std::string, errors::Error> ParseString(std::string_view text) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string())
    return std::unexpected(errors::New("cannot unmarshal " + std::string(KindName(*v)) + " into a text"));
  return v->get<std::string>();
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    // Integer, unsigned and float values all fall here, so each of them reads number.
    default:
      return "number";
  }
}

void Write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.Null();
      return;
    case Value::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case Value::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case Value::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      w.Double(v.get<double>());
      return;
    case Value::value_t::array:
      w.BeginArray();
      for (const auto& e : v) Write(w, e);
      w.EndArray();
      return;
    case Value::value_t::object:
      w.BeginObject();
      // Keys go out in the order the Value iterates its object; each nested value recurses through
      // Write.
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        Write(w, it.value());
      }
      w.EndObject();
      return;
    case Value::value_t::binary:
      w.Null();  // never produced by the text parser
      return;
  }
}

std::string Text(const Value& v) {
  Writer w;
  Write(w, v);
  return w.Take();
}

}  // namespace platform::json
