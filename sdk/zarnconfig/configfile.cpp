// YAML and TOML configuration files, decoded into described records.
#include <strings.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/chrono/duration.hpp"
#include "platform/fs/fs.hpp"
#include "sdk/zarnconfig/config.hpp"

namespace zarnconfig {

namespace errors = platform::errors;
namespace reflect = platform::reflect;
using reflect::Kind;

namespace {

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
    if (l == "true" || l == "yes" || l == "on")
      v.SetBool(true);
    else if (l == "false" || l == "no" || l == "off")
      v.SetBool(false);
    else
      return bad();
  } else if (k == Kind::Duration) {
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
    int bits = v.Type()->bits;
    int64_t lim = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n > lim || n < -lim - 1) return bad();
    v.SetInt(n);
  } else if (reflect::IsUnsignedInt(k)) {
    uint64_t n;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    int bits = v.Type()->bits;
    uint64_t lim = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n > lim) return bad();
    v.SetUint(n);
  } else if (reflect::IsFloat(k)) {
    double d;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return bad();
    v.SetFloat(d);
  } else if (k == Kind::Time) {
    auto t = platform::chrono::ParseRFC3339(text);
    if (!t) return t.error();
    v.SetTime(*t);
  } else if (k == Kind::Any) {
    *v.Type()->anyValue(v.Ptr()) = text;
  } else {
    return bad();
  }
  return {};
}

errors::Error DecodeYAML(const YAML::Node& n, reflect::Value v) {
  Kind k = v.GetKind();
  std::string where = "line " + std::to_string(n.Mark().line + 1);
  if (k == Kind::Pointer) {
    if (n.IsNull()) {
      v.SetNil();
      return {};
    }
    return DecodeYAML(n, v.IsNil() ? v.MakeElem() : v.Elem());
  }
  if (n.IsNull()) return {};
  if (k == Kind::Struct) {
    if (!n.IsMap()) return errors::New(where + ": cannot unmarshal into " + v.Type()->name);
    for (const auto& f : v.Type()->fields) {
      if (!f.exported) continue;
      std::string key = f.tag.Get("yaml");
      key = key.substr(0, key.find(','));
      if (key == "-") continue;
      if (key.empty()) key = Lower(f.name);
      for (const auto& kv : n) {
        if (kv.first.Scalar() == key) {
          RETURN_IF_ERROR(DecodeYAML(kv.second, v.Field(f)));
          break;
        }
      }
    }
    return {};
  }
  if (k == Kind::List) {
    if (!n.IsSequence()) return errors::New(where + ": cannot unmarshal into " + v.Type()->name);
    v.Clear();
    for (const auto& e : n) RETURN_IF_ERROR(DecodeYAML(e, v.Append()));
    return {};
  }
  if (k == Kind::Array) {
    if (!n.IsSequence()) return errors::New(where + ": cannot unmarshal into " + v.Type()->name);
    for (size_t i = 0; i < v.Len() && i < n.size(); ++i) RETURN_IF_ERROR(DecodeYAML(n[i], v.Index(i)));
    return {};
  }
  if (k == Kind::Map) {
    if (!n.IsMap()) return errors::New(where + ": cannot unmarshal into " + v.Type()->name);
    v.Clear();
    for (const auto& kv : n) {
      auto holder = v.Type()->keyHolder();
      RETURN_IF_ERROR(SetScalarText(reflect::Value(holder.get(), v.Type()->key), kv.first.Scalar(), where));
      RETURN_IF_ERROR(DecodeYAML(kv.second, reflect::Value(v.Type()->insert(v.Ptr(), holder.get()), v.Type()->elem)));
    }
    return {};
  }
  if (!n.IsScalar()) return errors::New(where + ": cannot unmarshal into " + v.Type()->name);
  return SetScalarText(v, n.Scalar(), where);
}

const toml::node* FindKey(const toml::table& t, const std::string& key, bool exact) {
  for (const auto& [k, node] : t) {
    if (exact ? k.str() == key : strcasecmp(std::string(k.str()).c_str(), key.c_str()) == 0) return &node;
  }
  return nullptr;
}

errors::Error DecodeTOML(const toml::node& n, reflect::Value v) {
  Kind k = v.GetKind();
  std::string where = "line " + std::to_string(n.source().begin.line);
  auto bad = [&] {
    return errors::New(where + ": incompatible types: TOML value has type " +
                       std::string(toml::impl::node_type_friendly_names[static_cast<int>(n.type())]) +
                       "; destination has type " + v.Type()->name);
  };
  if (k == Kind::Pointer) return DecodeTOML(n, v.IsNil() ? v.MakeElem() : v.Elem());
  if (k == Kind::Struct) {
    const toml::table* t = n.as_table();
    if (!t) return bad();
    for (const auto& f : v.Type()->fields) {
      if (!f.exported) continue;
      std::string key = f.tag.Get("toml");
      key = key.substr(0, key.find(','));
      if (key == "-") continue;
      const toml::node* child = key.empty() ? FindKey(*t, f.name, false) : FindKey(*t, key, true);
      if (child) RETURN_IF_ERROR(DecodeTOML(*child, v.Field(f)));
    }
    return {};
  }
  if (k == Kind::List || k == Kind::Array) {
    const toml::array* a = n.as_array();
    if (!a) return bad();
    if (k == Kind::List) {
      v.Clear();
      for (const auto& e : *a) RETURN_IF_ERROR(DecodeTOML(e, v.Append()));
    } else {
      for (size_t i = 0; i < v.Len() && i < a->size(); ++i) RETURN_IF_ERROR(DecodeTOML(*a->get(i), v.Index(i)));
    }
    return {};
  }
  if (k == Kind::Map) {
    const toml::table* t = n.as_table();
    if (!t) return bad();
    v.Clear();
    for (const auto& [key, node] : *t) {
      auto holder = v.Type()->keyHolder();
      RETURN_IF_ERROR(SetScalarText(reflect::Value(holder.get(), v.Type()->key), std::string(key.str()), where));
      RETURN_IF_ERROR(DecodeTOML(node, reflect::Value(v.Type()->insert(v.Ptr(), holder.get()), v.Type()->elem)));
    }
    return {};
  }
  if (auto s = n.value_exact<std::string>()) {
    if (k == Kind::Bool || reflect::IsSignedInt(k) || reflect::IsUnsignedInt(k) || reflect::IsFloat(k)) return bad();
    return SetScalarText(v, *s, where);
  }
  if (auto b = n.value_exact<bool>()) {
    if (k == Kind::Any) {
      *v.Type()->anyValue(v.Ptr()) = *b;
      return {};
    }
    if (k != Kind::Bool) return bad();
    v.SetBool(*b);
    return {};
  }
  if (auto i = n.value_exact<int64_t>()) {
    if (reflect::IsFloat(k)) {
      v.SetFloat(static_cast<double>(*i));
      return {};
    }
    if (k == Kind::Any) {
      *v.Type()->anyValue(v.Ptr()) = *i;
      return {};
    }
    if (!(reflect::IsSignedInt(k) || reflect::IsUnsignedInt(k) || k == Kind::Duration)) return bad();
    return SetScalarText(v, std::to_string(*i), where);
  }
  if (auto d = n.value_exact<double>()) {
    if (k == Kind::Any) {
      *v.Type()->anyValue(v.Ptr()) = *d;
      return {};
    }
    if (!reflect::IsFloat(k)) return bad();
    v.SetFloat(*d);
    return {};
  }
  if (auto dt = n.value_exact<toml::date_time>()) {
    if (k != Kind::Time) return bad();
    std::ostringstream os;
    os << *dt;
    return SetScalarText(v, os.str(), where);
  }
  return bad();
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

errors::Error loadConfigFile(const std::string& path, reflect::Value target) {
  auto content = platform::fs::ReadFile(path);
  if (!content) return errors::Wrap("os.ReadFile", content.error());
  if (EndsWithNoCase(path, ".yaml") || EndsWithNoCase(path, ".yml")) {
    try {
      YAML::Node root = YAML::Load(*content);
      return errors::Wrap("yaml.Unmarshal", DecodeYAML(root, target));
    } catch (const YAML::Exception& e) {
      return errors::Wrap("yaml.Unmarshal", errors::New(e.what()));
    }
  }
  if (EndsWithNoCase(path, ".toml")) {
    try {
      toml::table root = toml::parse(*content, path);
      return errors::Wrap("toml.Decode", DecodeTOML(root, target));
    } catch (const toml::parse_error& e) {
      return errors::Wrap("toml.Decode", errors::New(std::string(e.description())));
    }
  }
  return errors::New("unsupported config file extension: " + path + " (expected .yaml, .yml, or .toml)");
}

}  // namespace zarnconfig
