// Walking a record: descriptions of record types (cached per validator),
// the rules of each field, lists after "dive", and nested records.
#include <mutex>

#include "sdk/zarnvalidator/validator.hpp"

namespace zarnvalidator {

using reflect::Kind;

namespace {

// The accessor a rule receives; reused through a per-thread free list.
struct fieldLevelImpl final : FieldLevel {
  // Filled by acquireFieldLevel: value is the field or list element under test, parent the record
  // that holds the field.
  reflect::Value value, parent;
  std::string param, fieldName, structFieldName;
  const std::string& FieldName() const override { return fieldName; }
  const std::string& Param() const override { return param; }
  reflect::Value Parent() const override { return parent; }
  const std::string& StructFieldName() const override { return structFieldName; }
  reflect::Value Value() const override { return value; }
};

// Per thread, so handing out and returning accessors needs no lock.
std::vector<std::unique_ptr<fieldLevelImpl>>& FieldLevelPool() {
  thread_local std::vector<std::unique_ptr<fieldLevelImpl>> pool;
  return pool;
}

// Popping the accessor from the pool means a rule that starts another validation on the same
// thread gets a different object, never the one still in use.
std::unique_ptr<fieldLevelImpl> acquireFieldLevel(reflect::Value value, reflect::Value parent, const std::string& param,
                                                  const std::string& fieldName, const std::string& structFieldName) {
  auto& pool = FieldLevelPool();
  std::unique_ptr<fieldLevelImpl> fl;
  if (pool.empty()) {
    fl = std::make_unique<fieldLevelImpl>();
  } else {
    fl = std::move(pool.back());
    pool.pop_back();
  }
  fl->value = value;
  fl->parent = parent;
  fl->param = param;
  fl->fieldName = fieldName;
  fl->structFieldName = structFieldName;
  return fl;
}

// Clearing drops the references into the caller's record before the accessor is pooled; cleared
// strings keep their capacity for reuse.
void releaseFieldLevel(std::unique_ptr<fieldLevelImpl> fl) {
  fl->value = fl->parent = reflect::Value();
  fl->param.clear();
  fl->fieldName.clear();
  fl->structFieldName.clear();
  FieldLevelPool().push_back(std::move(fl));
}

// Names that steer the walk rather than test a value; they never become rules.
bool IsMarker(const std::string& name) {
  return name == "dive" || name == "omitempty" || name == "omitzero" || name == "-";
}

// "dive" as a whole element: at the start or after ",", at the end or before ",".
bool HasDiveElement(const std::string& tag) {
  // In "required,dive,email" the match at 9 sits between commas and counts, while "nodive" fails
  // the start check.
  for (size_t at = tag.find("dive"); at != std::string::npos; at = tag.find("dive", at + 1)) {
    bool startOk = at == 0 || tag[at - 1] == ',';
    bool endOk = at + 4 == tag.size() || tag[at + 4] == ',';
    if (startOk && endOk) return true;
  }
  return false;
}

// The display name is the fieldNameTag value up to its first comma, e.g. json:"port,omitempty"
// gives "port"; no tag name configured, an empty name or "-" falls back to the declared name.
std::string DisplayName(const reflect::FieldInfo& f, const std::string& fieldNameTag) {
  if (fieldNameTag.empty()) return f.name;
  std::string tag = f.tag.Get(fieldNameTag);
  std::string name = tag.substr(0, tag.find(','));
  return name.empty() || name == "-" ? f.name : name;
}

// The state of one Struct call.
struct validation {
  // Non-owning pointers valid for one StructValue call; errors gathers every failure rather than
  // stopping at the first.
  Validator* validator = nullptr;
  reflect::Value parent;
  std::string fieldNameTag;
  const Context* ctx = nullptr;
  ValidationErrors errors;

  // The text is the value's string form, or textOf when that is empty; an invalid value gives
  // empty text and an empty std::any.
  void fail(const std::string& field, const std::string& display, const std::string& tag, const std::string& param,
            const reflect::Value& value, const std::string& ns) {
    std::string text = value.Valid() ? readings::convertToString(value) : "";
    if (text.empty() && value.Valid()) text = readings::textOf(value);
    // The error owns a copy of the value: the record may change or go away.
    errors.emplace_back(field, display, tag, param, value.Valid() ? value.Type()->copy(value.Ptr()) : std::any(), text,
                        ns, validator->translationManager);
  }

  // The accessor is returned before fail runs, so recording the error never holds a pooled object.
  void run(const std::string& name, const std::string& param, const Handler& handler, const reflect::Value& value,
           const reflect::Value& holder, const std::string& display, const std::string& declared,
           const std::string& ns) {
    auto fl = acquireFieldLevel(value, holder, param, display, declared);
    bool ok = handler(*ctx, *fl);
    releaseFieldLevel(std::move(fl));
    if (!ok) fail(declared, display, name, param, value, ns);
  }

  // One reference level is followed and a null one is skipped; anything that isn't a record adds
  // no errors.
  void validateStructCached(reflect::Value record, const std::string& path) {
    if (record.GetKind() == Kind::Pointer) {
      if (record.IsNil()) return;
      record = record.Elem();
    }
    if (record.GetKind() != Kind::Struct) return;
    auto desc = validator->extractStructCache(record.Type());
    for (const auto& d : desc->fields) {
      reflect::Value value = record.Field(d->index);
      // Paths grow with dots, e.g. "Inner.Port", and brackets from element, e.g. "Admins[2]".
      std::string q = path.empty() ? d->name : path + "." + d->name;
      // Only an untagged record field is walked into; a tagged record field just has its own rules
      // run on it, and time values are never walked.
      if (d->isStruct && !d->isTime && d->tag.empty()) {
        validateStructCached(value, q);
      } else if (d->hasDive) {
        validateDiveCached(value, *d, q, record);
      } else if (!d->tag.empty()) {
        validateFieldCached(value, *d, q, record);
      }
    }
  }

  void validateFieldCached(const reflect::Value& value, const cachedField& d, const std::string& q,
                           const reflect::Value& holder) {
    if (d.tagRules.empty()) return;
    // An empty value under omitempty or omitzero skips every rule of the field.
    if ((d.hasOmitempty || d.hasOmitzero) && readings::isZeroValue(value)) return;
    for (const auto& rule : d.tagRules) {
      // Handlers were resolved when the type was first described, so a rule registered afterwards
      // never runs here for that type.
      if (!rule.handler) continue;
      run(rule.name, rule.param, rule.handler, value, holder, d.displayName, d.name, q);
    }
  }

  void validateDiveCached(reflect::Value value, const cachedField& d, const std::string& q,
                          const reflect::Value& holder) {
    // The tag splits at its first "dive": "min=1,dive,email" gives front "min=1" for the list and
    // back "email" for each element.
    size_t at = d.tag.find("dive");
    std::string front = d.tag.substr(0, at), back = d.tag.substr(at + 4);
    while (!front.empty() && front.back() == ',') front.pop_back();
    while (!back.empty() && back.front() == ',') back.erase(0, 1);
    if (!front.empty()) validateField(value, front, q, d.displayName, d.name, holder);
    if (value.GetKind() == Kind::Pointer) return;  // a reference to a list is tested as a whole only
    if (value.GetKind() == Kind::Map) {
      // Dictionary entries: their values, keyed paths.
      std::vector<std::pair<std::string, reflect::Value>> entries;
      const auto* t = value.Type();
      // Entries are collected first, then checked, each under a path built from its key, e.g.
      // "[admin]".
      t->each(value.Ptr(), [&](const void* key, void* val) {
        reflect::Value k(const_cast<void*>(key), t->key);
        entries.emplace_back(readings::convertToString(k), reflect::Value(val, t->elem));
      });
      for (const auto& [key, elem] : entries) element(elem, "[" + key + "]", d, q, back, holder);
      return;
    }
    // Lists and arrays use numeric indices, e.g. "[0]".
    for (size_t i = 0; i < value.Len(); ++i) element(value.Index(i), "[" + std::to_string(i) + "]", d, q, back, holder);
  }

  void element(const reflect::Value& elem, const std::string& index, const cachedField& d, const std::string& q,
               const std::string& back, const reflect::Value& holder) {
    std::string qi = q + index;
    reflect::Value target = elem;
    // A reference to a record is followed so the record's own fields are walked, while the back
    // rules still get the element as stored.
    if (target.GetKind() == Kind::Pointer && !target.IsNil()) target = target.Elem();
    if (target.GetKind() == Kind::Struct) validateStructCached(target, qi);
    // Names get the index too, e.g. "Admins[1]", so each element's error is told apart.
    if (!back.empty()) validateField(elem, back, qi, d.displayName + index, d.name + index, holder);
  }

  void validateField(const reflect::Value& value, const std::string& tag, const std::string& path,
                     const std::string& display, const std::string& declared, const reflect::Value& holder) {
    // Here the markers are found by substring on the whole tag string, not by parsed element.
    if ((tag.find("omitempty") != std::string::npos || tag.find("omitzero") != std::string::npos) &&
        readings::isZeroValue(value)) {
      return;
    }
    for (const auto& rule : readings::parseTag(tag)) {
      if (IsMarker(rule.name)) continue;
      // Rules are looked up at call time, unlike cached fields, so rules registered later do apply
      // after "dive".
      Handler handler = validator->lookupRule(rule.name);
      if (!handler) continue;
      run(rule.name, rule.param, handler, value, holder, display, declared, path);
    }
  }
};

std::vector<std::unique_ptr<validation>>& ValidationPool() {
  thread_local std::vector<std::unique_ptr<validation>> pool;
  return pool;
}

}  // namespace

// Returns a copy of the handler, so the caller can run it after the shared lock is released; an
// absent name gives an empty Handler.
Handler Validator::lookupRule(const std::string& name) const {
  std::shared_lock lock(rulesMutex);
  auto it = rules.find(name);
  return it == rules.end() ? Handler() : it->second;
}

// Double-checked: a lock-free read first, then a second read under the cache lock, so two threads
// describing one type publish only one entry.
std::shared_ptr<const cachedStruct> Validator::extractStructCache(const reflect::TypeInfo* type) {
  if (auto [desc, found] = structCache_->Get(type); found) return desc;
  std::lock_guard guard(structCache_->lock);
  if (auto [desc, found] = structCache_->Get(type); found) return desc;
  std::shared_lock rulesLock(rulesMutex);
  auto desc = std::make_shared<cachedStruct>();
  desc->name = type->name;
  for (const auto& f : type->fields) {
    // Unexported fields and fields tagged "-" get no entry and are never checked.
    if (!f.exported) continue;
    std::string tag = f.tag.Get(tagName);
    if (tag == "-") continue;
    auto d = std::make_shared<cachedField>();
    d->index = f.index;
    d->name = f.name;
    d->displayName = DisplayName(f, fieldNameTag);
    d->tag = tag;
    const reflect::TypeInfo* t = f.type;
    d->isPtr = t->kind == Kind::Pointer;
    // A reference field is described by the type it points to, so a reference to a record counts
    // as a record.
    if (d->isPtr) t = t->elem;
    d->isTime = t->kind == Kind::Time;
    d->isStruct = t->kind == Kind::Struct || d->isTime;
    d->isSlice = t->kind == Kind::List || t->kind == Kind::Array;
    d->isMap = t->kind == Kind::Map;
    // Only lists, arrays and maps can dive; on other kinds "dive" is dropped as a marker and the
    // remaining rules apply to the whole value.
    d->hasDive = (d->isSlice || d->isMap) && HasDiveElement(tag);
    for (const auto& rule : readings::parseTag(tag)) {
      if (rule.name == "omitempty") d->hasOmitempty = true;
      if (rule.name == "omitzero") d->hasOmitzero = true;
      if (IsMarker(rule.name)) continue;
      auto it = rules.find(rule.name);
      d->tagRules.push_back({rule.name, rule.param, it == rules.end() ? Handler() : it->second});
    }
    desc->fields.push_back(std::move(d));
  }
  structCache_->setLocked(type, desc);
  return desc;
}

// An invalid value or a null reference passes with no error; any other non-record is an error.
Error Validator::StructValue(const Context& ctx, reflect::Value value) {
  if (!value.Valid()) return {};
  if (value.GetKind() == Kind::Pointer) {
    if (value.IsNil()) return {};
    value = value.Elem();
  }
  if (value.GetKind() != Kind::Struct) return platform::errors::New("expected struct or pointer to struct");
  auto& pool = ValidationPool();
  std::unique_ptr<validation> v;
  if (pool.empty()) {
    v = std::make_unique<validation>();
  } else {
    v = std::move(pool.back());
    pool.pop_back();
  }
  v->validator = this;
  v->parent = value;
  v->fieldNameTag = fieldNameTag;
  v->ctx = &ctx;
  v->validateStructCached(value, "");
  ValidationErrors errs = std::move(v->errors);
  *v = validation();
  pool.push_back(std::move(v));
  if (errs.empty()) return {};
  // Failures are returned together as one ValidationErrors payload.
  return platform::errors::Of(std::move(errs));
}

}  // namespace zarnvalidator
