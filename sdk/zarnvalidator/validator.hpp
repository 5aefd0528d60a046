// Checks records against the rules in their fields' "validate" tags, e.g.
//
//   struct Server { std::string Host; int64_t Port; std::vector<std::string> Admins; };
//   inline auto Describe(const Server*) {
//     return reflect::Record<Server>("app.Server", {
//         reflect::F("Host", &Server::Host, R"(validate:"required")"),
//         reflect::F("Port", &Server::Port, R"(json:"port" validate:"gte=1,lte=65535")"),
//         reflect::F("Admins", &Server::Admins, R"(validate:"min=1,dive,email")")});
//   }
//   auto v = zarnvalidator::New();
//   if (auto err = (*v)->Struct(ctx, server)) {
//     auto* errs = platform::errors::As<zarnvalidator::ValidationErrors>(err);   // every failure
//   }
//
// Tags: elements separated by ","; "name=param"; the markers "omitempty"/
// "omitzero" (skip an empty value), "dive" (then test each element of a
// list), "-" (skip the field). Unknown rule names are ignored. Display
// names come from the "json" tag. Records without a tag are descended into.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/reflect/reflect.hpp"
#include "sdk/zarnvalidator/field_error.hpp"

namespace zarnvalidator {

using platform::context::Context;
using platform::errors::Error;
namespace reflect = platform::reflect;

// What a rule sees.
class FieldLevel {
 public:
  virtual ~FieldLevel() = default;
  virtual const std::string& FieldName() const = 0;  // display name
  virtual const std::string& Param() const = 0;
  virtual reflect::Value Parent() const = 0;               // the record holding the field
  virtual const std::string& StructFieldName() const = 0;  // declared name
  virtual reflect::Value Value() const = 0;
};

// A rule: true when the value passes.
using Handler = std::function<bool(const Context&, const FieldLevel&)>;

// The 44 built-in rules.
std::map<std::string, Handler> builtinRules();

class Validator;
using Option = std::function<Error(Validator&)>;

struct tagRule {
  std::string name, param;
};

struct cachedTagRule {
  std::string name, param;
  Handler handler;  // empty when the name was not registered
};

struct cachedField {
  size_t index;
  std::string name, displayName, tag;
  std::vector<cachedTagRule> tagRules;
  bool isStruct = false, isPtr = false, isSlice = false, isMap = false, isTime = false;
  bool hasDive = false, hasOmitempty = false, hasOmitzero = false;
};

struct cachedStruct {
  std::string name;
  std::vector<std::shared_ptr<const cachedField>> fields;
};

// Descriptions of record types: readers take the published table without a
// lock; a writer publishes a new table holding the old entries and its own.
template <class Key, class Entry>
class publishedCache {
 public:
  using Table = std::map<Key, Entry>;
  publishedCache() : cache(std::make_shared<const Table>()) {}
  std::pair<Entry, bool> Get(const Key& k) const {
    auto table = cache.load();
    auto it = table->find(k);
    return it == table->end() ? std::pair<Entry, bool>{} : std::pair<Entry, bool>{it->second, true};
  }
  void Set(const Key& k, Entry e) {
    std::lock_guard guard(lock);
    setLocked(k, std::move(e));
  }
  // With `lock` held (for a writer that re-checks first).
  void setLocked(const Key& k, Entry e) {
    auto old = cache.load();
    if (old->contains(k)) return;
    auto next = std::make_shared<Table>(*old);
    next->emplace(k, std::move(e));
    cache.store(std::move(next));
  }
  std::mutex lock;

 private:
  std::atomic<std::shared_ptr<const Table>> cache;
};
using structCache = publishedCache<const reflect::TypeInfo*, std::shared_ptr<const cachedStruct>>;
using tagCache = publishedCache<std::string, std::vector<tagRule>>;

class Validator {
 public:
  // Fails with "expected struct or pointer to struct" for anything but a
  // record or a reference to one; a ValidationErrors payload when rules fail.
  template <class T>
  Error Struct(const Context& ctx, T& value) {
    return StructValue(ctx, reflect::ValueOf(value));
  }
  Error StructValue(const Context& ctx, reflect::Value value);

  Error RegisterRule(const std::string& name, Handler handler);
  // A rule named `alias` that passes when one "|" alternative of `tags` has
  // all its "," parts pass, e.g. RegisterAlias("contact", "email|url").
  Error RegisterAlias(const std::string& alias, const std::string& tags);

  std::string tagName = "validate";
  std::string fieldNameTag = "json";
  std::map<std::string, Handler> rules;
  mutable std::shared_mutex rulesMutex;
  std::shared_ptr<Manager> translationManager;
  std::shared_ptr<structCache> structCache_ = std::make_shared<structCache>();
  std::shared_ptr<tagCache> tagCache_ = std::make_shared<tagCache>();

  // Internals shared with the traversal.
  std::shared_ptr<const cachedStruct> extractStructCache(const reflect::TypeInfo* type);
  Handler lookupRule(const std::string& name) const;
};

std::expected<std::unique_ptr<Validator>, Error> New(std::vector<Option> options = {});

// The readings the rules share (also used for the omitempty marker).
namespace readings {
bool isZeroValue(const reflect::Value& v);
int64_t extractLength(const reflect::Value& v);
double extractNumericValue(const reflect::Value& v);
std::string convertToString(const reflect::Value& v);
std::string textOf(const reflect::Value& v);  // the text, or "<type Value>"
reflect::Value getFieldByName(const reflect::Value& parent, const std::string& name);
bool deepEqual(const reflect::Value& a, const reflect::Value& b, bool refsByIdentity = false);
std::vector<tagRule> parseTag(const std::string& tag);
}  // namespace readings

}  // namespace zarnvalidator
