// JSON into described values, for list and dictionary settings.
#include <strings.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "sdk/zarnconfig/config.hpp"

namespace zarnconfig {

namespace errors = platform::errors;
namespace reflect = platform::reflect;
using reflect::Kind;
using Json = nlohmann::json;

namespace {

std::string JsonKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

errors::Error Mismatch(const Json& j, const reflect::Value& v) {
  std::string what = JsonKindName(j);
  if (j.is_number()) what += " " + j.dump();
  return errors::New("json: cannot unmarshal " + what + " into value of type " + v.Type()->name);
}

std::any ToAny(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::string:
      return j.get<std::string>();
    case Json::value_t::array: {
      std::vector<std::any> out;
      for (const auto& e : j) out.push_back(ToAny(e));
      return out;
    }
    case Json::value_t::object: {
      std::map<std::string, std::any> out;
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = ToAny(it.value());
      return out;
    }
    default:
      return j.get<double>();
  }
}

errors::Error SetKeyFromText(const std::string& text, reflect::Value key) {
  if (key.GetKind() == Kind::String) {
    key.SetString(text);
    return {};
  }
  return DecodeJSON(text, key);
}

errors::Error Decode(const Json& j, reflect::Value v) {
  Kind k = v.GetKind();
  if (k == Kind::Pointer) {
    if (j.is_null()) {
      v.SetNil();
      return {};
    }
    return Decode(j, v.IsNil() ? v.MakeElem() : v.Elem());
  }
  if (j.is_null()) {
    if (k == Kind::List || k == Kind::Map) v.Clear();
    if (k == Kind::Any) v.Assign(std::any(std::any()));
    return {};
  }
  if (k == Kind::Any) {
    *v.Type()->anyValue(v.Ptr()) = ToAny(j);
    return {};
  }
  switch (j.type()) {
    case Json::value_t::boolean:
      if (k != Kind::Bool) return Mismatch(j, v);
      v.SetBool(j.get<bool>());
      return {};
    case Json::value_t::string:
      if (k == Kind::String) {
        v.SetString(j.get<std::string>());
        return {};
      }
      if (k == Kind::Time) {
        auto t = platform::chrono::ParseRFC3339(j.get<std::string>());
        if (!t) return t.error();
        v.SetTime(*t);
        return {};
      }
      return Mismatch(j, v);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      if (reflect::IsFloat(k)) {
        v.SetFloat(j.get<double>());
        return {};
      }
      bool integral =
          !j.is_number_float() || j.get<double>() == static_cast<double>(static_cast<int64_t>(j.get<double>()));
      if (!integral) return Mismatch(j, v);
      int bits = v.Type()->bits;
      if (reflect::IsSignedInt(k) || k == Kind::Duration) {
        if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Mismatch(j, v);
        }
        int64_t x = j.is_number_float() ? static_cast<int64_t>(j.get<double>()) : j.get<int64_t>();
        int64_t lim = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
        if (x > lim || x < -lim - 1) return Mismatch(j, v);
        v.SetInt(x);
        return {};
      }
      if (reflect::IsUnsignedInt(k)) {
        if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() < 0) return Mismatch(j, v);
        uint64_t x = j.is_number_float() ? static_cast<uint64_t>(j.get<double>()) : j.get<uint64_t>();
        uint64_t lim = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
        if (x > lim) return Mismatch(j, v);
        v.SetUint(x);
        return {};
      }
      return Mismatch(j, v);
    }
    case Json::value_t::array:
      if (k == Kind::List) {
        v.Clear();
        for (const auto& e : j) RETURN_IF_ERROR(Decode(e, v.Append()));
        return {};
      }
      if (k == Kind::Array) {
        for (size_t i = 0; i < v.Len() && i < j.size(); ++i) RETURN_IF_ERROR(Decode(j[i], v.Index(i)));
        return {};
      }
      return Mismatch(j, v);
    case Json::value_t::object:
      if (k == Kind::Map) {
        v.Clear();
        for (auto it = j.begin(); it != j.end(); ++it) {
          auto holder = v.Type()->keyHolder();
          RETURN_IF_ERROR(SetKeyFromText(it.key(), reflect::Value(holder.get(), v.Type()->key)));
          RETURN_IF_ERROR(Decode(it.value(), reflect::Value(v.Type()->insert(v.Ptr(), holder.get()), v.Type()->elem)));
        }
        return {};
      }
      if (k == Kind::Struct) {
        for (const auto& f : v.Type()->fields) {
          if (!f.exported) continue;
          std::string name = f.tag.Get("json");
          name = name.substr(0, name.find(','));
          if (name == "-") continue;
          if (name.empty()) name = f.name;
          for (auto it = j.begin(); it != j.end(); ++it) {
            if (strcasecmp(it.key().c_str(), name.c_str()) == 0) {
              RETURN_IF_ERROR(Decode(it.value(), v.Field(f)));
              break;
            }
          }
        }
        return {};
      }
      return Mismatch(j, v);
    default:
      return Mismatch(j, v);
  }
}

}  // namespace

errors::Error DecodeJSON(std::string_view text, reflect::Value target) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return errors::New(e.what());
  }
  return Decode(j, target);
}

}  // namespace zarnconfig
