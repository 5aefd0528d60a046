// YAML and TOML configuration files, decoded into described records.
#include <strings.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "platform/chrono/duration.hpp"
#include "platform/fs/fs.hpp"
#include "sdk/zarnconfig/config.hpp"
#include "sdk/zarnconfig/walk.hpp"

namespace zarnconfig {

namespace errors = platform::errors;
namespace reflect = platform::reflect;
using reflect::Kind;
using walk::Node;

namespace {

// Each byte goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Sets a scalar from its text the way the file formats' own decoders read
// strings into typed fields; `what` names the source for messages.
errors::Error SetScalarText(reflect::Value v, const std::string& text, const std::string& what) {
  Kind k = v.GetKind();
  auto bad = [&] { return errors::New(what + ": cannot unmarshal `" + text + "` into " + v.Type()->name); };
  if (k == Kind::String) {
    v.SetString(text);
  } else if (k == Kind::Bool) {
    std::string l = Lower(text);
    // Case-insensitive, so "YES", "On" and "false" all convert; any other text, even "1", is
    // rejected.
    if (l == "true" || l == "yes" || l == "on")
      v.SetBool(true);
    else if (l == "false" || l == "no" || l == "off")
      v.SetBool(false);
    else
      return bad();
  } else if (k == Kind::Duration) {
    // A text the duration parser rejects may still be a bare integer, stored as the count itself;
    // anything else fails.
    auto d = platform::chrono::ParseDuration(text);
    if (!d) {
      int64_t n;
      auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return bad();
      v.SetInt(n);
    } else {
      v.SetInt(d->count());
    }
  } else if (reflect::IsSignedInt(k)) {
    int64_t n;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end-pointer check rejects trailing text such as "80x"; from_chars also rejects a leading
    // '+' or whitespace, and the bit-width check rejects values the field cannot hold.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !walk::FitsSigned(n, v.Type()->bits)) return bad();
    v.SetInt(n);
  } else if (reflect::IsUnsignedInt(k)) {
    uint64_t n;
    // Unsigned from_chars accepts no minus sign, so "-1" fails here rather than wrapping around.
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !walk::FitsUnsigned(n, v.Type()->bits))
      return bad();
    v.SetUint(n);
  } else if (reflect::IsFloat(k)) {
    double d;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return bad();
    v.SetFloat(d);
  } else if (k == Kind::Time) {
    auto t = platform::chrono::ParseRFC3339(text);
    // The time parser's error is returned as it is, without the source location prefix.
    if (!t) return t.error();
    v.SetTime(*t);
  } else if (k == Kind::Any) {
    *v.Type()->anyValue(v.Ptr()) = text;
  } else {
    return bad();
  }
  return {};
}

// Where a node stands, for messages.
std::string Where(const Node& n) { return "line " + std::to_string(n.line); }

// YAML: every scalar is text, read the way yaml.v3 reads it into the field's type.
Node FromYAML(const YAML::Node& y) {
  Node n;
  // yaml-cpp counts lines from zero; messages count from one.
  n.line = y.Mark().line + 1;
  if (y.IsMap()) {
    n.type = Node::Type::Map;
    for (const auto& kv : y) n.members.emplace_back(kv.first.Scalar(), FromYAML(kv.second));
  } else if (y.IsSequence()) {
    n.type = Node::Type::List;
    for (const auto& e : y) n.items.push_back(FromYAML(e));
  } else if (y.IsScalar()) {
    n.type = Node::Type::String;
    n.text = y.Scalar();
  }
  return n;
}

class YAMLFormat : public walk::Format {
 public:
  Key FieldKey(const reflect::FieldInfo& f) const override {
    auto key = walk::TaggedName(f, "yaml");
    if (!key) return {};
    // An empty yaml tag name falls back to the lower-cased field name, so Port is read from
    // "port".
    return {key->empty() ? Lower(f.name) : *key, false};
  }
  // A YAML null leaves the target as it was.
  errors::Error Null(reflect::Value) const override { return {}; }
  errors::Error Scalar(const Node& n, reflect::Value v) const override {
    if (!n.IsScalar()) return Mismatch(n, v);
    return SetScalarText(v, n.text, Where(n));
  }
  errors::Error MapKey(const Node& map, const std::string& text, reflect::Value key) const override {
    return SetScalarText(key, text, Where(map));
  }
  errors::Error Mismatch(const Node& n, reflect::Value v) const override {
    return errors::New(Where(n) + ": cannot unmarshal into " + v.Type()->name);
  }
};

// TOML: typed scalars; dates and times keep their text.
Node FromTOML(const toml::node& t) {
  Node n;
  n.line = static_cast<int>(t.source().begin.line);
  std::ostringstream type;
  // These names appear in Mismatch messages, and the date-time check in Scalar depends on them.
  type << t.type();  // toml++'s own names: "integer", "floating-point", "date-time", ...
  n.typeName = type.str();
  if (const auto* table = t.as_table()) {
    n.type = Node::Type::Map;
    for (const auto& [key, child] : *table) n.members.emplace_back(std::string(key.str()), FromTOML(child));
  } else if (const auto* array = t.as_array()) {
    n.type = Node::Type::List;
    for (const auto& e : *array) n.items.push_back(FromTOML(e));
  } else if (auto s = t.value_exact<std::string>()) {
    n.type = Node::Type::String;
    n.text = *s;
  } else if (auto b = t.value_exact<bool>()) {
    n.type = Node::Type::Bool;
    n.boolean = *b;
  } else if (auto i = t.value_exact<int64_t>()) {
    n.type = Node::Type::Int;
    n.integer = *i;
    // The integer is also kept as text so SetScalarText can apply the field's width check.
    n.text = std::to_string(*i);
  } else if (auto d = t.value_exact<double>()) {
    n.type = Node::Type::Float;
    n.number = *d;
  } else {
    // Dates and times: only a full date-time can fill a time field.
    n.type = Node::Type::DateTime;
    // A local date or time leaves the text empty and its type name other than "date-time", so
    // Scalar rejects it for a time field.
    if (auto dt = t.value_exact<toml::date_time>()) {
      std::ostringstream os;
      os << *dt;
      n.text = os.str();
    }
  }
  return n;
}

class TOMLFormat : public walk::Format {
 public:
  Key FieldKey(const reflect::FieldInfo& f) const override {
    auto key = walk::TaggedName(f, "toml");
    if (!key) return {};
    // An untagged field is matched by its own name with the flag true; a tagged one uses the tag
    // as written.
    if (key->empty()) return {f.name, true};
    return {*key, false};
  }
  errors::Error Null(reflect::Value) const override { return {}; }  // TOML has no null
  errors::Error Scalar(const Node& n, reflect::Value v) const override {
    Kind k = v.GetKind();
    bool numeric = reflect::IsSignedInt(k) || reflect::IsUnsignedInt(k) || reflect::IsFloat(k);
    auto* any = k == Kind::Any ? v.Type()->anyValue(v.Ptr()) : nullptr;
    switch (n.type) {
      case Node::Type::String:
        // Unlike YAML, a quoted "8080" cannot fill an integer field: strings fill only
        // non-numeric, non-bool fields.
        if (k == Kind::Bool || numeric) return Mismatch(n, v);
        return SetScalarText(v, n.text, Where(n));
      case Node::Type::Bool:
        if (any) {
          *any = n.boolean;
          return {};
        }
        if (k != Kind::Bool) return Mismatch(n, v);
        v.SetBool(n.boolean);
        return {};
      case Node::Type::Int:
        // An integer fills a float field, so 3 becomes 3.0; the reverse, 1.5 into an int field, is
        // a mismatch.
        if (reflect::IsFloat(k)) {
          v.SetFloat(static_cast<double>(n.integer));
          return {};
        }
        if (any) {
          *any = n.integer;
          return {};
        }
        if (!(reflect::IsSignedInt(k) || reflect::IsUnsignedInt(k) || k == Kind::Duration)) return Mismatch(n, v);
        return SetScalarText(v, n.text, Where(n));
      case Node::Type::Float:
        if (any) {
          *any = n.number;
          return {};
        }
        if (!reflect::IsFloat(k)) return Mismatch(n, v);
        v.SetFloat(n.number);
        return {};
      case Node::Type::DateTime:
        // Only a full TOML date-time fills a time field; its text is then parsed as RFC 3339.
        if (k != Kind::Time || n.typeName != "date-time") return Mismatch(n, v);
        return SetScalarText(v, n.text, Where(n));
      default:
        return Mismatch(n, v);
    }
  }
  errors::Error MapKey(const Node& map, const std::string& text, reflect::Value key) const override {
    return SetScalarText(key, text, Where(map));
  }
  errors::Error Mismatch(const Node& n, reflect::Value v) const override {
    return errors::New(Where(n) + ": incompatible types: TOML value has type " + n.typeName +
                       "; destination has type " + v.Type()->name);
  }
};

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  // Only the file's end is lower-cased, so the suffixes must be passed in lower case; "app.YML"
  // matches ".yml".
  return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

errors::Error loadConfigFile(const std::string& path, reflect::Value target) {
  auto content = platform::fs::ReadFile(path);
  // The file is read before its extension is checked, so a missing file reports the read error
  // even with an unsupported extension.
  if (!content) return errors::Wrap("os.ReadFile", content.error());
  if (EndsWithNoCase(path, ".yaml") || EndsWithNoCase(path, ".yml")) {
    try {
      // YAML::Load throws on malformed text; the exception becomes an error with the same prefix
      // as a decoding failure.
      YAML::Node root = YAML::Load(*content);
      return errors::Wrap("yaml.Unmarshal", walk::Walk(FromYAML(root), target, YAMLFormat()));
    } catch (const YAML::Exception& e) {
      return errors::Wrap("yaml.Unmarshal", errors::New(e.what()));
    }
  }
  if (EndsWithNoCase(path, ".toml")) {
    try {
      // The path is given as the source name; a syntax error is thrown as toml::parse_error and
      // returned with its description only.
      toml::table root = toml::parse(*content, path);
      return errors::Wrap("toml.Decode", walk::Walk(FromTOML(root), target, TOMLFormat()));
    } catch (const toml::parse_error& e) {
      return errors::Wrap("toml.Decode", errors::New(std::string(e.description())));
    }
  }
  return errors::New("unsupported config file extension: " + path + " (expected .yaml, .yml, or .toml)");
}

}  // namespace zarnconfig
