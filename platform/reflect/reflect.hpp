// Record descriptions: what the configuration loader and the validator need
// to walk a record they do not know: for each field its declared name, whether
// it is exported, its kind, a readable type name, its tag, and typed access.
//
// A record is described once, next to its declaration, by a function that
// argument-dependent lookup finds:
//
//   struct Server { uint64_t Port; std::string secret; };
//   inline auto Describe(const Server*) {
//     return reflect::Record<Server>("config.Server",
//                                    {reflect::F("Port", &Server::Port, R"(env:"PORT")"),
//                                     reflect::F("secret", &Server::secret)});
//   }
//
//   Server s;
//   reflect::Value v = reflect::ValueOf(s);
//   for (const auto& f : v.Type()->fields) v.Field(f).SetUint(8080);
//
// Fields whose name starts with an upper-case letter are exported. References
// are std::optional, std::unique_ptr or std::shared_ptr; any-value holders are
// std::any; durations are std::chrono::nanoseconds; timestamps platform Time.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/chrono/time.hpp"
#include "platform/reflect/tag.hpp"

namespace platform::reflect {

enum class Kind {
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  String,
  List,
  Array,
  Map,
  Pointer,
  Any,
  Struct,
  Time,
  Duration,
  Other
};

bool IsSignedInt(Kind k);    // Int .. Int64 (a duration is not)
bool IsUnsignedInt(Kind k);  // Uint .. Uint64 (not Uintptr)
bool IsFloat(Kind k);
std::string KindName(Kind k);

struct TypeInfo;

struct FieldInfo {
  size_t index;
  std::string name;
  bool exported;
  Tag tag;
  const TypeInfo* type;
  std::function<void*(void*)> addr;  // the field inside a record object
};

// Everything known of one type, with the operations on an object of it.
struct TypeInfo {
  Kind kind = Kind::Other;
  std::string name;
  int bits = 0;
  const TypeInfo* elem = nullptr;  // list, array, map value, reference target
  const TypeInfo* key = nullptr;   // map key
  size_t length = 0;               // array
  std::vector<FieldInfo> fields;   // record

  // Any kind: replaces the value with one held by `a`; false when `a` holds another type.
  std::function<bool(void*, const std::any&)> assign;
  std::function<bool(const void*)> isZero;
  // References: the target or nullptr; create a zero target and return it; clear.
  std::function<void*(void*)> deref;
  std::function<void*(void*)> make;
  std::function<void(void*)> reset;
  // Lists and arrays: length, element; lists: clear and append a zero element.
  std::function<size_t(const void*)> len;
  std::function<void*(void*, size_t)> at;
  std::function<void(void*)> clear;
  std::function<void*(void*)> append;
  // Dictionaries: clear, insert (the key object given as a pointer), visit entries.
  std::function<void*(void*, const void*)> insert;
  std::function<void(void*, const std::function<void(const void*, void*)>&)> each;
  std::function<void*()> newKey;  // a fresh zero key object (owned by keyHolder)
  std::function<std::shared_ptr<void>()> keyHolder;
  // Any-value holders: the held object's type and address (nullptr when empty).
  std::function<std::any*(void*)> anyValue;
  // An owned copy of an object of this type; empty for a type that cannot be
  // copied (std::unique_ptr, records holding one).
  std::function<std::any(const void*)> copy;
  // The object of this type that a holder holds (nullptr when it holds another type).
  std::function<void*(std::any&)> heldIn;
};

template <class T>
const TypeInfo* TypeOf();

// A typed view of one object. Scalar accessors convert between widths; callers
// check ranges.
class Value {
 public:
  Value() = default;
  Value(void* p, const TypeInfo* t) : ptr_(p), type_(t) {}
  bool Valid() const { return ptr_ != nullptr; }
  const TypeInfo* Type() const { return type_; }
  Kind GetKind() const { return type_->kind; }
  void* Ptr() const { return ptr_; }

  bool Bool() const;
  void SetBool(bool b) const;
  int64_t Int() const;  // signed kinds and durations
  void SetInt(int64_t v) const;
  uint64_t Uint() const;
  void SetUint(uint64_t v) const;
  double Float() const;
  void SetFloat(double v) const;
  const std::string& String() const;
  void SetString(std::string s) const;
  const chrono::Time& Time() const;
  void SetTime(chrono::Time t) const;
  bool IsZero() const { return type_->isZero(ptr_); }
  bool Assign(const std::any& a) const { return type_->assign(ptr_, a); }

  Value Field(const FieldInfo& f) const { return Value(f.addr(ptr_), f.type); }
  Value Field(size_t i) const { return Field(type_->fields.at(i)); }
  // References.
  bool IsNil() const { return type_->deref(ptr_) == nullptr; }
  Value Elem() const { return Value(type_->deref(ptr_), type_->elem); }
  Value MakeElem() const { return Value(type_->make(ptr_), type_->elem); }
  void SetNil() const { type_->reset(ptr_); }
  // Lists, arrays, dictionaries.
  size_t Len() const { return type_->len(ptr_); }
  Value Index(size_t i) const { return Value(type_->at(ptr_, i), type_->elem); }
  void Clear() const { type_->clear(ptr_); }
  Value Append() const { return Value(type_->append(ptr_), type_->elem); }

 private:
  void* ptr_ = nullptr;
  const TypeInfo* type_ = nullptr;
};

template <class T>
Value ValueOf(T& obj) {
  return Value(&obj, TypeOf<T>());
}

// The value a holder holds, when its type is described (the scalar kinds
// always are, any other type once TypeOf has met it); else an invalid Value.
Value HeldValue(std::any& holder);

// One field of a record description.
struct FieldSpec {
  std::string name;
  std::string tag;
  const TypeInfo* type;
  std::function<void*(void*)> addr;
};

template <class R, class M>
FieldSpec F(std::string name, M R::*member, std::string tag = "") {
  return FieldSpec{std::move(name), std::move(tag), TypeOf<M>(),
                   [member](void* obj) -> void* { return &(static_cast<R*>(obj)->*member); }};
}

template <class R>
struct RecordSpec {
  std::string name;
  std::vector<FieldSpec> fields;
};

template <class R>
RecordSpec<R> Record(std::string name, std::vector<FieldSpec> fields) {
  return RecordSpec<R>{std::move(name), std::move(fields)};
}

namespace detail {

// Whether T == T compiles all the way down: the standard containers declare
// == for any element type, and fail only when it is instantiated.
template <class T>
constexpr bool kComparable = requires(const T& a) {
  a == a;
};
template <class T, class A>
constexpr bool kComparable<std::vector<T, A>> = kComparable<T>;
template <class T, size_t N>
constexpr bool kComparable<std::array<T, N>> = kComparable<T>;
template <class T>
constexpr bool kComparable<std::optional<T>> = kComparable<T>;
template <class K, class V, class C, class A>
constexpr bool kComparable<std::map<K, V, C, A>> = kComparable<K>&& kComparable<V>;
template <class K, class V, class H, class E, class A>
constexpr bool kComparable<std::unordered_map<K, V, H, E, A>> = kComparable<K>&& kComparable<V>;

// Whether T can be copied all the way down (the standard containers declare
// a copy for any element type, and fail only when it is instantiated).
template <class T>
constexpr bool kCopyable = std::is_copy_constructible_v<T>;
template <class T, class A>
constexpr bool kCopyable<std::vector<T, A>> = kCopyable<T>;
template <class K, class V, class C, class A>
constexpr bool kCopyable<std::map<K, V, C, A>> = kCopyable<K>&& kCopyable<V>;
template <class K, class V, class H, class E, class A>
constexpr bool kCopyable<std::unordered_map<K, V, H, E, A>> = kCopyable<K>&& kCopyable<V>;

void Register(const std::type_info& type, const TypeInfo* info);

template <class T>
void FillCommon(TypeInfo& t) {
  t.copy = [](const void* p) -> std::any {
    if constexpr (kCopyable<T>) {
      return std::any(*static_cast<const T*>(p));
    } else {
      return {};
    }
  };
  t.heldIn = [](std::any& a) -> void* {
    if constexpr (kCopyable<T>) {
      return std::any_cast<T>(&a);
    } else {
      return nullptr;
    }
  };
  t.assign = [](void* p, const std::any& a) {
    if (const T* v = std::any_cast<T>(&a)) {
      if constexpr (std::is_copy_assignable_v<T>) {
        *static_cast<T*>(p) = *v;
        return true;
      }
    }
    return false;
  };
  t.isZero = [](const void* p) {
    if constexpr (kComparable<T>) {
      return *static_cast<const T*>(p) == T{};
    } else {
      return false;
    }
  };
}

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsArray : std::false_type {};
template <class E, size_t N>
struct IsArray<std::array<E, N>> : std::true_type {
  using Elem = E;
  static constexpr size_t N_ = N;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Val = V;
};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Val = V;
};
template <class T>
struct IsRef : std::false_type {};
template <class E>
struct IsRef<std::optional<E>> : std::true_type {
  using Elem = E;
};
template <class E>
struct IsRef<std::unique_ptr<E>> : std::true_type {
  using Elem = E;
};
template <class E>
struct IsRef<std::shared_ptr<E>> : std::true_type {
  using Elem = E;
};

template <class T>
concept Described = requires {
  Describe(static_cast<const T*>(nullptr));
};

template <class T>
TypeInfo Build() {
  TypeInfo t;
  FillCommon<T>(t);
  auto scalar = [&](Kind k, const char* name, int bits) {
    t.kind = k;
    t.name = name;
    t.bits = bits;
  };
  if constexpr (std::is_same_v<T, bool>)
    scalar(Kind::Bool, "bool", 0);
  else if constexpr (std::is_same_v<T, int8_t>)
    scalar(Kind::Int8, "int8", 8);
  else if constexpr (std::is_same_v<T, int16_t>)
    scalar(Kind::Int16, "int16", 16);
  else if constexpr (std::is_same_v<T, int32_t>)
    scalar(Kind::Int32, "int32", 32);
  else if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, long>)
    scalar(Kind::Int64, "int64", 64);
  else if constexpr (std::is_same_v<T, uint8_t>)
    scalar(Kind::Uint8, "uint8", 8);
  else if constexpr (std::is_same_v<T, uint16_t>)
    scalar(Kind::Uint16, "uint16", 16);
  else if constexpr (std::is_same_v<T, uint32_t>)
    scalar(Kind::Uint32, "uint32", 32);
  else if constexpr (std::is_same_v<T, unsigned long long> || std::is_same_v<T, unsigned long>)
    scalar(Kind::Uint64, "uint64", 64);
  else if constexpr (std::is_same_v<T, std::uintptr_t*>)
    scalar(Kind::Uintptr, "uintptr", 64);
  else if constexpr (std::is_same_v<T, float>)
    scalar(Kind::Float32, "float32", 32);
  else if constexpr (std::is_same_v<T, double>)
    scalar(Kind::Float64, "float64", 64);
  else if constexpr (std::is_same_v<T, std::string>)
    scalar(Kind::String, "string", 0);
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
    scalar(Kind::Duration, "time.Duration", 64);
  else if constexpr (std::is_same_v<T, chrono::Time>)
    scalar(Kind::Time, "time.Time", 0);
  else if constexpr (std::is_same_v<T, std::any>) {
    scalar(Kind::Any, "interface {}", 0);
    t.anyValue = [](void* p) { return static_cast<std::any*>(p); };
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    t.kind = Kind::List;
    t.elem = TypeOf<E>();
    t.name = "[]" + t.elem->name;
    t.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    t.deref = [](void* p) -> void* { return p; };
  } else if constexpr (IsArray<T>::value) {
    t.kind = Kind::Array;
    t.elem = TypeOf<typename IsArray<T>::Elem>();
    t.length = IsArray<T>::N_;
    t.name = "[" + std::to_string(t.length) + "]" + t.elem->name;
    t.len = [](const void*) { return IsArray<T>::N_; };
    t.at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::Key;
    using V = typename IsMap<T>::Val;
    t.kind = Kind::Map;
    t.key = TypeOf<K>();
    t.elem = TypeOf<V>();
    t.name = "map[" + t.key->name + "]" + t.elem->name;
    t.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.insert = [](void* p, const void* k) -> void* { return &(*static_cast<T*>(p))[*static_cast<const K*>(k)]; };
    t.keyHolder = [] { return std::static_pointer_cast<void>(std::make_shared<K>()); };
    t.each = [](void* p, const std::function<void(const void*, void*)>& f) {
      for (auto& [k, v] : *static_cast<T*>(p)) f(&k, &v);
    };
  } else if constexpr (IsRef<T>::value) {
    using E = typename IsRef<T>::Elem;
    t.kind = Kind::Pointer;
    t.elem = TypeOf<E>();
    t.name = "*" + t.elem->name;
    t.deref = [](void* p) -> void* {
      auto& r = *static_cast<T*>(p);
      if constexpr (requires { r.has_value(); }) {
        return r.has_value() ? static_cast<void*>(&*r) : nullptr;
      } else {
        return static_cast<void*>(r.get());
      }
    };
    t.make = [](void* p) -> void* {
      auto& r = *static_cast<T*>(p);
      if constexpr (requires { r.emplace(); }) {
        r.emplace();
      } else {
        r = T(new E());
      }
      return static_cast<void*>(&*r);
    };
    t.reset = [](void* p) { static_cast<T*>(p)->reset(); };
    t.isZero = [](const void* p) { return !*static_cast<const T*>(p); };
  } else if constexpr (Described<T>) {
    auto spec = Describe(static_cast<const T*>(nullptr));
    t.kind = Kind::Struct;
    t.name = spec.name;
    size_t i = 0;
    for (auto& f : spec.fields) {
      bool exported = !f.name.empty() && f.name[0] >= 'A' && f.name[0] <= 'Z';
      t.fields.push_back(FieldInfo{i++, f.name, exported, Tag(f.tag), f.type, f.addr});
    }
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) {
    if constexpr (std::is_same_v<T, int>)
      scalar(Kind::Int32, "int32", 32);
    else
      scalar(Kind::Uint32, "uint32", 32);
  } else {
    t.kind = Kind::Other;
    t.name = typeid(T).name();
  }
  return t;
}

}  // namespace detail

template <class T>
const TypeInfo* TypeOf() {
  static const TypeInfo* info = [] {
    // Allocated first and filled after, so recursive types find themselves.
    auto* t = new TypeInfo();
    *t = detail::Build<T>();
    detail::Register(typeid(T), t);
    return t;
  }();
  return info;
}

}  // namespace platform::reflect
