// JSON into described values, for list and dictionary settings.
#include <any>
#include <map>

#include "platform/chrono/time.hpp"
#include "platform/json/parse.hpp"
#include "sdk/zarnconfig/config.hpp"
#include "sdk/zarnconfig/walk.hpp"

namespace zarnconfig {

namespace errors = platform::errors;
namespace json = platform::json;
namespace reflect = platform::reflect;
using reflect::Kind;
using walk::Node;

namespace {

// Converts a parsed JSON value into a walk tree node, recursing into arrays and objects so the
// whole document becomes one Node tree. Numbers also keep their source text in text and typeName
// holds the JSON kind name, both used by Mismatch in its message. JSON null and any other kind
// fall to default, which sets only typeName.
Node FromJSON(const json::Value& j) {
  Node n;
  n.typeName = json::KindName(j);
  switch (j.type()) {
    case json::Value::value_t::boolean:
      n.type = Node::Type::Bool;
      n.boolean = j.get<bool>();
      break;
    case json::Value::value_t::string:
      n.type = Node::Type::String;
      n.text = j.get<std::string>();
      break;
    case json::Value::value_t::number_integer:
      n.type = Node::Type::Int;
      n.integer = j.get<int64_t>();
      n.text = json::Text(j);
      break;
    case json::Value::value_t::number_unsigned:
      n.type = Node::Type::Uint;
      n.unsignedInteger = j.get<uint64_t>();
      n.text = json::Text(j);
      break;
    case json::Value::value_t::number_float:
      n.type = Node::Type::Float;
      n.number = j.get<double>();
      n.text = json::Text(j);
      break;
    case json::Value::value_t::array:
      n.type = Node::Type::List;
      for (const auto& e : j) n.items.push_back(FromJSON(e));
      break;
    case json::Value::value_t::object:
      n.type = Node::Type::Map;
      for (auto it = j.begin(); it != j.end(); ++it) n.members.emplace_back(it.key(), FromJSON(it.value()));
      break;
    default:
      break;
  }
  return n;
}

// Builds the value stored into an any-typed target: lists become vector<any>, objects a
// map<string, any>, and every number becomes a double, so 3 arrives as 3.0. A duplicate object key
// keeps the last member, since later assignments to out[k] replace earlier ones.
std::any ToAny(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return {};
    case Node::Type::Bool:
      return n.boolean;
    case Node::Type::String:
    case Node::Type::DateTime:
      return n.text;
    case Node::Type::List: {
      std::vector<std::any> out;
      for (const auto& e : n.items) out.push_back(ToAny(e));
      return out;
    }
    case Node::Type::Map: {
      std::map<std::string, std::any> out;
      for (const auto& [k, v] : n.members) out[k] = ToAny(v);
      return out;
    }
    case Node::Type::Int:
      return static_cast<double>(n.integer);
    case Node::Type::Uint:
      return static_cast<double>(n.unsignedInteger);
    case Node::Type::Float:
      return n.number;
  }
  return {};
}

// Go's encoding/json rules: keys matched without regard to case, null
// empties lists and maps, numbers only into numeric fields of their range.
class JSONFormat : public walk::Format {
 public:
  // The key comes from the "json" tag: when TaggedName yields nothing the field gets a default
  // Key, and an empty tag name falls back to the field's own name.
  Key FieldKey(const reflect::FieldInfo& f) const override {
    auto name = walk::TaggedName(f, "json");
    if (!name) return {};
    return {name->empty() ? f.name : *name, true};
  }

  // JSON null clears list and map targets and leaves scalar targets as they were; an any target
  // receives an empty any.
  errors::Error Null(reflect::Value v) const override {
    Kind k = v.GetKind();
    if (k == Kind::List || k == Kind::Map) v.Clear();
    if (k == Kind::Any) v.Assign(std::any(std::any()));
    return {};
  }

  // Any-typed targets take the whole node through ToAny. Otherwise a JSON bool fits only a bool, a
  // string fits a string or a time parsed as RFC 3339, numbers go through Number, and every other
  // pairing yields Mismatch.
  errors::Error Scalar(const Node& n, reflect::Value v) const override {
    Kind k = v.GetKind();
    if (k == Kind::Any) {
      *v.Type()->anyValue(v.Ptr()) = ToAny(n);
      return {};
    }
    switch (n.type) {
      case Node::Type::Bool:
        if (k != Kind::Bool) return Mismatch(n, v);
        v.SetBool(n.boolean);
        return {};
      case Node::Type::String:
        if (k == Kind::String) {
          v.SetString(n.text);
          return {};
        }
        if (k == Kind::Time) {
          auto t = platform::chrono::ParseRFC3339(n.text);
          // A malformed time string returns the time parser's own error, not a Mismatch.
          if (!t) return t.error();
          v.SetTime(*t);
          return {};
        }
        return Mismatch(n, v);
      case Node::Type::Int:
      case Node::Type::Uint:
      case Node::Type::Float:
        return Number(n, v);
      default:
        return Mismatch(n, v);
    }
  }

  // Object keys arrive as text: string keys take it as is, and any other key type decodes the text
  // as a JSON document, so key "12" fills an integer key with 12.
  errors::Error MapKey(const Node&, const std::string& text, reflect::Value key) const override {
    if (key.GetKind() == Kind::String) {
      key.SetString(text);
      return {};
    }
    return DecodeJSON(text, key);
  }

  // Names the JSON kind and, for numbers, their source text, e.g. [1] into a string list gives
  // "json: cannot unmarshal number 1 into value of type string".
  errors::Error Mismatch(const Node& n, reflect::Value v) const override {
    std::string what = n.typeName;
    if (n.type == Node::Type::Int || n.type == Node::Type::Uint || n.type == Node::Type::Float) what += " " + n.text;
    return errors::New("json: cannot unmarshal " + what + " into value of type " + v.Type()->name);
  }

 private:
  // Float targets take any number. Integer targets refuse floats with a fraction such as 1.5 but
  // accept whole ones such as 2.0. They also refuse values outside the target width: 70000 into a
  // 16-bit unsigned, a negative into an unsigned, or an unsigned above INT64_MAX into a signed
  // type.
  errors::Error Number(const Node& n, reflect::Value v) const {
    Kind k = v.GetKind();
    if (reflect::IsFloat(k)) {
      v.SetFloat(n.type == Node::Type::Float ? n.number
                 : n.type == Node::Type::Int ? static_cast<double>(n.integer)
                                             : static_cast<double>(n.unsignedInteger));
      return {};
    }
    if (n.type == Node::Type::Float && n.number != static_cast<double>(static_cast<int64_t>(n.number))) {
      return Mismatch(n, v);
    }
    int bits = v.Type()->bits;
    // Durations are filled like signed integers, so a JSON number becomes the raw count.
    if (reflect::IsSignedInt(k) || k == Kind::Duration) {
      if (n.type == Node::Type::Uint && n.unsignedInteger > static_cast<uint64_t>(INT64_MAX)) return Mismatch(n, v);
      int64_t x = n.type == Node::Type::Float  ? static_cast<int64_t>(n.number)
                  : n.type == Node::Type::Uint ? static_cast<int64_t>(n.unsignedInteger)
                                               : n.integer;
      if (!walk::FitsSigned(x, bits)) return Mismatch(n, v);
      v.SetInt(x);
      return {};
    }
    if (reflect::IsUnsignedInt(k)) {
      if (n.type == Node::Type::Int && n.integer < 0) return Mismatch(n, v);
      if (n.type == Node::Type::Float && n.number < 0) return Mismatch(n, v);
      uint64_t x = n.type == Node::Type::Float ? static_cast<uint64_t>(n.number)
                   : n.type == Node::Type::Int ? static_cast<uint64_t>(n.integer)
                                               : n.unsignedInteger;
      if (!walk::FitsUnsigned(x, bits)) return Mismatch(n, v);
      v.SetUint(x);
      return {};
    }
    return Mismatch(n, v);
  }
};

}  // namespace

// Parses text, turns it into a node tree and walks that into target with the JSON rules; a parse
// failure returns before target is touched.
errors::Error DecodeJSON(std::string_view text, reflect::Value target) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  return walk::Walk(FromJSON(*doc), target, JSONFormat());
}

}  // namespace zarnconfig
