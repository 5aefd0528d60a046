/*
 * Keeps a process-wide registry from std::type_index to the TypeInfo that TypeOf builds, so a
 * std::any holder can be turned back into a typed Value; it also implements Value's scalar
 * accessors. TypeOf registers each type on first use. HeldValue looks up the holder's type under
 * the registry's mutex and asks that TypeInfo's heldIn for the object's address. The accessors
 * cast the raw pointer to the width the kind names, so the kind must match the object's real type.
 */
#include "platform/reflect/reflect.hpp"

#include <mutex>
#include <typeindex>

namespace platform::reflect {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::type_index, const TypeInfo*> types;
};

Registry& Types() {
  static auto* registry = new Registry();  // never destroyed: descriptions live for the process
  return *registry;
}

}  // namespace

namespace detail {
void Register(const std::type_info& type, const TypeInfo* info) {
  Registry& r = Types();
  std::lock_guard lock(r.mu);
  // emplace keeps the first entry for a type; TypeOf's static initialiser registers each type
  // once.
  r.types.emplace(type, info);
}
}  // namespace detail

Value HeldValue(std::any& holder) {
  if (!holder.has_value()) return {};
  // The scalar kinds are known before any record mentions them.
  static const bool scalars = [] {
    (void)TypeOf<bool>(), (void)TypeOf<int>(), (void)TypeOf<unsigned>(), (void)TypeOf<int8_t>();
    (void)TypeOf<int16_t>(), (void)TypeOf<int64_t>(), (void)TypeOf<long long>(), (void)TypeOf<uint8_t>();
    (void)TypeOf<uint16_t>(), (void)TypeOf<uint64_t>(), (void)TypeOf<unsigned long long>(), (void)TypeOf<float>();
    (void)TypeOf<double>(), (void)TypeOf<std::string>(), (void)TypeOf<std::chrono::nanoseconds>();
    (void)TypeOf<chrono::Time>();
    return true;
  }();
  (void)scalars;
  const TypeInfo* info = nullptr;
  {
    Registry& r = Types();
    std::lock_guard lock(r.mu);
    auto it = r.types.find(holder.type());
    if (it != r.types.end()) info = it->second;
  }
  // A type TypeOf never met gives an invalid Value, and so does one whose heldIn returns nullptr
  // because it cannot be copied.
  if (!info) return {};
  void* p = info->heldIn(holder);
  return p ? Value(p, info) : Value();
}

// Relies on Int through Int64 being contiguous in Kind.
bool IsSignedInt(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
bool IsUnsignedInt(Kind k) { return k >= Kind::Uint && k <= Kind::Uint64; }
bool IsFloat(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }

std::string KindName(Kind k) {
  static const char* const names[] = {"bool",    "int",       "int8",   "int16",  "int32",  "int64",
                                      "uint",    "uint8",     "uint16", "uint32", "uint64", "uintptr",
                                      "float32", "float64",   "string", "slice",  "array",  "map",
                                      "ptr",     "interface", "struct", "struct", "int64",  "other"};
  // Indexes by the enum's position, so this table must list one name per Kind in the same order:
  // Time (21) reads struct and Duration (22) reads int64.
  return names[static_cast<int>(k)];
}

template <class T>
static T& As(void* p) {
  return *static_cast<T*>(p);
}

bool Value::Bool() const { return As<bool>(ptr_); }
void Value::SetBool(bool b) const { As<bool>(ptr_) = b; }

int64_t Value::Int() const {
  switch (type_->kind) {
    case Kind::Int8:
      return As<int8_t>(ptr_);
    case Kind::Int16:
      return As<int16_t>(ptr_);
    case Kind::Int32:
      return As<int32_t>(ptr_);
    case Kind::Duration:
      return As<std::chrono::nanoseconds>(ptr_).count();
    default:
      // Int and Int64 both read as int64_t here; callers keep to signed kinds and durations.
      return As<int64_t>(ptr_);
  }
}

void Value::SetInt(int64_t v) const {
  switch (type_->kind) {
    case Kind::Int8:
      // Narrowing keeps the low bits: SetInt(300) on an Int8 stores 44.
      As<int8_t>(ptr_) = static_cast<int8_t>(v);
      break;
    case Kind::Int16:
      As<int16_t>(ptr_) = static_cast<int16_t>(v);
      break;
    case Kind::Int32:
      As<int32_t>(ptr_) = static_cast<int32_t>(v);
      break;
    case Kind::Duration:
      As<std::chrono::nanoseconds>(ptr_) = std::chrono::nanoseconds(v);
      break;
    default:
      As<int64_t>(ptr_) = v;
  }
}

uint64_t Value::Uint() const {
  switch (type_->kind) {
    case Kind::Uint8:
      return As<uint8_t>(ptr_);
    case Kind::Uint16:
      return As<uint16_t>(ptr_);
    case Kind::Uint32:
      return As<uint32_t>(ptr_);
    default:
      return As<uint64_t>(ptr_);
  }
}

void Value::SetUint(uint64_t v) const {
  switch (type_->kind) {
    case Kind::Uint8:
      // SetUint(256) on a Uint8 stores 0.
      As<uint8_t>(ptr_) = static_cast<uint8_t>(v);
      break;
    case Kind::Uint16:
      As<uint16_t>(ptr_) = static_cast<uint16_t>(v);
      break;
    case Kind::Uint32:
      As<uint32_t>(ptr_) = static_cast<uint32_t>(v);
      break;
    default:
      As<uint64_t>(ptr_) = v;
  }
}

// A float is widened to double; SetFloat rounds back to the nearest float.
double Value::Float() const { return type_->kind == Kind::Float32 ? As<float>(ptr_) : As<double>(ptr_); }

void Value::SetFloat(double v) const {
  if (type_->kind == Kind::Float32) {
    As<float>(ptr_) = static_cast<float>(v);
  } else {
    As<double>(ptr_) = v;
  }
}

const std::string& Value::String() const { return As<std::string>(ptr_); }
void Value::SetString(std::string s) const { As<std::string>(ptr_) = std::move(s); }
const chrono::Time& Value::Time() const { return As<chrono::Time>(ptr_); }
void Value::SetTime(chrono::Time t) const { As<chrono::Time>(ptr_) = std::move(t); }

}  // namespace platform::reflect
