/*
 * Fills a described record from environment variables, an optional dotenv file and an optional
 * YAML or TOML file, then validates it. ParseInto builds a parseContext from defaults and Options.
 * parseTarget loads the dotenv map, then the config file into the record, then walkStruct names
 * each exported field's variable from prefix, parent names and separator. applyEnvToField takes
 * the process environment, then dotenv, then envDefault. setFieldValue converts text with a custom
 * parser or parseValue, wrapping failures in an Error with field, variable and text.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/chrono/duration.hpp"
#include "platform/fs/fs.hpp"
#include "sdk/zarnconfig/config.hpp"
#include "sdk/zarnconfig/walk.hpp"
#include "sdk/zarnvalidator/validator.hpp"

// Process environment array from the C runtime, scanned by ProcessEnv.
extern char** environ;

namespace zarnconfig {

namespace errors = platform::errors;
namespace reflect = platform::reflect;
using reflect::Kind;

// Each Option is a closure run on parserConfig in the order given, so a later option of the same
// kind replaces an earlier one.
Option WithEnvFile(std::string path) {
  return [p = std::move(path)](parserConfig& c) { c.envFile = p; };
}
Option WithConfigFile(std::string path) {
  return [p = std::move(path)](parserConfig& c) { c.configFile = p; };
}
Option WithEnvPrefix(std::string prefix) {
  return [p = std::move(prefix)](parserConfig& c) { c.envPrefix = p; };
}
Option WithSeparator(std::string sep) {
  return [s = std::move(sep)](parserConfig& c) { c.separator = s; };
}
// Parsers are keyed by the exact TypeInfo pointer; registering twice for one type keeps the last
// parser.
Option WithCustomParser(const reflect::TypeInfo* type, ParserFunc parser) {
  return [type, parser = std::move(parser)](parserConfig& c) { c.customParsers[type] = parser; };
}
Option WithNoValidation() {
  return [](parserConfig& c) { c.noValidation = true; };
}
Option WithIgnoreMissingFile() {
  return [](parserConfig& c) { c.ignoreMissingFile = true; };
}
Option WithEnvLookup(std::function<std::optional<std::string>(const std::string&)> lookup) {
  return [l = std::move(lookup)](parserConfig& c) { c.envLookup = l; };
}
Option WithLogger(std::shared_ptr<Logger> logger) {
  return [l = std::move(logger)](parserConfig& c) { c.logger = l; };
}

std::string Error::Message() const {
  std::string quoted = errors::Quote(Value);
  if (!EnvVar.empty()) {
    return "zarnconfig: field " + Field + " (env " + EnvVar + "): failed to parse " + quoted + ": " + Err.Message();
  }
  return "zarnconfig: field " + Field + ": failed to parse " + quoted + ": " + Err.Message();
}

namespace {

// The last step: the rules in the "validate" tags of the filled record.
errors::Error validate(reflect::Value root) {
  // A new validator is made on every call; a failure to create it and a failed check get different
  // prefixes.
  auto vld = zarnvalidator::New();
  if (!vld) return errors::Wrap("zarnvalidator.New", vld.error());
  return errors::Wrap("vld.Struct", (*vld)->StructValue(platform::context::Background(), root));
}

// Upper-cases byte by byte with std::toupper, so under the default C locale only ASCII letters
// change.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// For example, NumError("strconv.ParseInt", "abc", false) gives: strconv.ParseInt: parsing "abc":
// invalid syntax.
errors::Error NumError(const char* fn, std::string_view text, bool range) {
  return errors::Wrap(
      fn, errors::New("parsing " + errors::Quote(text) + (range ? ": value out of range" : ": invalid syntax")));
}

// State for one ParseInto call. configLoaded records that a config file filled root, which turns
// off envDefault and the required check.
struct parseContext {
  parserConfig cfg;
  std::map<std::string, std::string> dotenv;
  reflect::Value root;
  bool configLoaded = false;
};

// Conversions by kind.
errors::Error parseValue(reflect::Value v, const std::string& text) {
  Kind k = v.GetKind();
  switch (k) {
    case Kind::String:
      v.SetString(text);
      return {};
    case Kind::Bool: {
      // Exactly these twelve spellings are accepted; "yes" fails.
      static const char* const t[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* const f[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (auto* s : t)
        if (text == s) {
          v.SetBool(true);
          return {};
        }
      for (auto* s : f)
        if (text == s) {
          v.SetBool(false);
          return {};
        }
      return NumError("strconv.ParseBool", text, false);
    }
    case Kind::Duration: {
      // Text such as "1m30s" is accepted; plain "90" fails for lack of a unit.
      auto d = platform::chrono::ParseDuration(text);
      if (!d) return errors::Wrap("time.ParseDuration", d.error());
      v.SetInt(d->count());
      return {};
    }
    case Kind::Pointer:
      // Empty text unsets a pointer; otherwise the pointee is allocated if unset and parsed
      // recursively.
      if (text.empty()) {
        v.SetNil();
        return {};
      }
      return parseValue(v.IsNil() ? v.MakeElem() : v.Elem(), text);
    case Kind::List:
    case Kind::Map:
      // For lists and maps, empty text means an empty collection; other text must be JSON such as
      // ["a","b"] or {"x":1}. The target is cleared before decoding and again after a failure, so
      // no partly filled collection remains.
      if (text.empty()) {
        v.Clear();
        return {};
      }
      v.Clear();
      if (auto err = DecodeJSON(text, v)) {
        v.Clear();
        return errors::Wrap("json.Unmarshal", err);
      }
      return {};
    default:
      break;
  }
  // bits is the target width: "9999999999" parses as int64 but fails FitsSigned for an int32,
  // which reports out of range.
  int bits = v.Type()->bits;
  if (reflect::IsSignedInt(k)) {
    std::string_view digits = text;
    // One sign at most: "+-5" is not a number.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars rejects '+', so it was removed first. A '-' left after a removed '+' (as in
    // "+-5") is invalid syntax, as are an empty number and trailing text.
    if (digits.empty() || (digits.size() < text.size() && digits[0] == '-') || r.ptr != digits.data() + digits.size() ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return NumError("strconv.ParseInt", text, false);
    }
    // Overflow past int64 and overflow past the target width both give the range error.
    if (r.ec == std::errc::result_out_of_range || !walk::FitsSigned(n, bits))
      return NumError("strconv.ParseInt", text, true);
    v.SetInt(n);
    return {};
  }
  if (reflect::IsUnsignedInt(k)) {
    uint64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only decimal digits are allowed, so any sign, "-1" included, is invalid syntax rather than
    // wrapping around.
    bool digitsOnly =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly) return NumError("strconv.ParseUint", text, false);
    if (r.ec == std::errc::result_out_of_range || !walk::FitsUnsigned(n, bits))
      return NumError("strconv.ParseUint", text, true);
    v.SetUint(n);
    return {};
  }
  if (reflect::IsFloat(k)) {
    std::string_view s = text;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // Same sign rule as integers: one optional '+', then no second sign or space, so "+-1.5" is
    // invalid syntax.
    if (s.empty() || s[0] == '+' || s[0] == ' ' || (s.size() < text.size() && s[0] == '-'))
      return NumError("strconv.ParseFloat", text, false);
    // Float32 targets parse as float, so a value beyond float range reports out of range instead
    // of being narrowed from double.
    if (k == Kind::Float32) {
      float f = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), f);
      if (r.ptr != s.data() + s.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
        return NumError("strconv.ParseFloat", text, false);
      if (r.ec == std::errc::result_out_of_range) return NumError("strconv.ParseFloat", text, true);
      v.SetFloat(f);
    } else {
      double d = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      if (r.ptr != s.data() + s.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
        return NumError("strconv.ParseFloat", text, false);
      if (r.ec == std::errc::result_out_of_range) return NumError("strconv.ParseFloat", text, true);
      v.SetFloat(d);
    }
    return {};
  }
  // Kinds not handled above, such as records, end here.
  return errors::New("unsupported type: " + v.Type()->name);
}

const ParserFunc* FindParser(const parseContext& pc, const reflect::TypeInfo* t) {
  auto it = pc.cfg.customParsers.find(t);
  return it == pc.cfg.customParsers.end() ? nullptr : &it->second;
}

// A custom parser for the field's type wins, and for an unset pointer one for its element type
// also counts. Otherwise set pointers are followed and unset ones allocated down to a value
// parseValue converts. Every failure is wrapped in an Error naming field, variable and text.
errors::Error setFieldValue(parseContext& pc, const std::string& field, reflect::Value v, const std::string& text,
                            const std::string& envName) {
  auto fail = [&](errors::Error err) { return errors::Of(Error{field, envName, text, std::move(err)}); };
  // applyCustomParser
  bool unsetRef = v.GetKind() == Kind::Pointer && v.IsNil();
  const ParserFunc* parser = FindParser(pc, v.Type());
  if (!parser && unsetRef) parser = FindParser(pc, v.Type()->elem);
  if (parser) {
    auto result = (*parser)(text);
    if (!result) return fail(result.error());
    // When only the element type of an unset pointer had a parser, the element is allocated and
    // takes the result; otherwise the field itself does. Assign returns false when the any holds
    // another type.
    reflect::Value dst = (unsetRef && !FindParser(pc, v.Type())) ? v.MakeElem() : v;
    if (!dst.Assign(*result)) {
      return fail(errors::New("custom parser returned a value of another type than " + dst.Type()->name));
    }
    return {};
  }
  // resolveParseTarget
  reflect::Value target = v;
  while (target.GetKind() == Kind::Pointer) {
    if (!target.IsNil()) {
      target = target.Elem();
    } else if (text.empty()) {
      return {};
    } else {
      target = target.MakeElem();
    }
  }
  if (auto err = parseValue(target, text)) return fail(err);
  return {};
}

// The lookup is asked first, so it beats a dotenv entry of the same name; a variable set to empty
// text counts as found.
std::optional<std::string> lookupValue(parseContext& pc, const std::string& name) {
  if (auto v = pc.cfg.envLookup(name)) {
    pc.cfg.logger->Debug("zarnconfig: env var %s found in environment", name.c_str());
    return v;
  }
  if (auto it = pc.dotenv.find(name); it != pc.dotenv.end()) {
    pc.cfg.logger->Debug("zarnconfig: env var %s found in .env file", name.c_str());
    return it->second;
  }
  return std::nullopt;
}

// Order: the variable, then the current value if a config file was loaded or the field is
// non-zero, then a non-empty envDefault, else a required error. Ratio with envDefault "0.5" and no
// variable becomes 0.5 only when no file was loaded.
errors::Error applyEnvToField(parseContext& pc, const std::string& field, const platform::reflect::Tag& tag,
                              reflect::Value v, const std::string& envName) {
  if (auto value = lookupValue(pc, envName)) return setFieldValue(pc, field, v, *value, envName);
  if (pc.configLoaded || !v.IsZero()) return {};
  std::string def = tag.Get("envDefault");
  if (!def.empty()) return setFieldValue(pc, field, v, def, envName);
  return errors::Of(requiredError{field, envName});
}

// Prefix "APP_", parent "OUTER", separator "_" and part "COUNT" give APP_OUTER_COUNT; the prefix
// is added only here, never stored in parent.
std::string computeEnvName(const parseContext& pc, const std::string& parent, const std::string& part) {
  if (parent.empty()) return pc.cfg.envPrefix + part;
  return pc.cfg.envPrefix + parent + pc.cfg.separator + part;
}

// Without an env tag, parent and part are joined by the separator, so with "__" OUTER then INNER
// gives OUTER__INNER. With a tag, a top-level section uses the tag alone, and a deeper one goes
// through computeEnvName with the tag and the parent minus any leading prefix.
std::string computeNestedParentName(const parseContext& pc, const std::string& parent, const std::string& part,
                                    const std::string& envTag) {
  if (!envTag.empty()) {
    if (parent.empty()) return envTag;
    std::string trimmed = parent;
    if (!pc.cfg.envPrefix.empty() && trimmed.starts_with(pc.cfg.envPrefix)) trimmed.erase(0, pc.cfg.envPrefix.size());
    return computeEnvName(pc, trimmed, envTag);
  }
  return parent.empty() ? part : parent + pc.cfg.separator + part;
}

// Declared ahead for the mutual recursion with handleNestedStruct.
errors::Error walkStruct(parseContext& pc, reflect::Value rec, const std::string& parent);

// Times and records with a registered parser are read from one variable, with an empty field name
// and an empty tag, so no envDefault applies. Other records are walked field by field under a
// longer parent name.
errors::Error handleNestedStruct(parseContext& pc, const reflect::FieldInfo& f, reflect::Value section,
                                 const std::string& parent, const std::string& part, const std::string& envName) {
  if (section.GetKind() == Kind::Time || FindParser(pc, section.Type())) {
    return applyEnvToField(pc, "", platform::reflect::Tag(), section, envName);
  }
  return walkStruct(pc, section, computeNestedParentName(pc, parent, part, f.tag.Get("env")));
}

// Unexported fields and env:"-" are skipped. Set pointers are followed, but an unset pointer is a
// leaf even when it points to a record, so it fails as required when its variable is absent.
// Leaves get the original field value, pointers included, so setFieldValue can allocate.
errors::Error walkStruct(parseContext& pc, reflect::Value rec, const std::string& parent) {
  for (const auto& f : rec.Type()->fields) {
    std::string envTag = f.tag.Get("env");
    if (!f.exported || envTag == "-") continue;
    std::string part = envTag.empty() ? Upper(f.name) : envTag;
    std::string envName = computeEnvName(pc, parent, part);
    reflect::Value fv = rec.Field(f);
    reflect::Value target = fv;
    while (target.GetKind() == Kind::Pointer && !target.IsNil()) target = target.Elem();
    if (target.GetKind() == Kind::Struct || target.GetKind() == Kind::Time) {
      RETURN_IF_ERROR(handleNestedStruct(pc, f, target, parent, part, envName));
    } else {
      RETURN_IF_ERROR(applyEnvToField(pc, f.name, f.tag, fv, envName));
    }
  }
  return {};
}

// Returns the first entry whose name matches exactly; PORTX=1 does not match PORT because the
// character after the name must be '='.
std::optional<std::string> ProcessEnv(const std::string& name) {
  // getenv cannot tell an empty value from a missing one on every platform; environ can.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

errors::Error parseTarget(parseContext& pc) {
  // A missing dotenv file is silent; any other dotenv failure is logged as a warning, its values
  // are dropped and parsing goes on.
  if (!pc.cfg.envFile.empty()) {
    auto values = loadEnvFile(pc.cfg.envFile);
    if (values) {
      pc.cfg.logger->Debug("zarnconfig: loaded %d values from .env file %s", static_cast<int>(values->size()),
                           pc.cfg.envFile.c_str());
      pc.dotenv = std::move(*values);
    } else if (!errors::Is(values.error(), ErrEnvFileNotFound())) {
      pc.cfg.logger->Warn("zarnconfig: failed to load .env file: %s", values.error().Message().c_str());
    }
  }
  // The config file is loaded before the walk, so variables override its values. A missing file is
  // skipped only with WithIgnoreMissingFile; every other failure stops parsing.
  if (!pc.cfg.configFile.empty()) {
    errors::Error err = loadConfigFile(pc.cfg.configFile, pc.root);
    if (!err) {
      pc.cfg.logger->Debug("zarnconfig: loaded config file %s", pc.cfg.configFile.c_str());
      pc.configLoaded = true;
    } else if (pc.cfg.ignoreMissingFile && errors::Is(err, platform::fs::ErrNotExist())) {
      pc.cfg.logger->Debug("zarnconfig: config file %s not found, skipping", pc.cfg.configFile.c_str());
    } else {
      return errors::Wrap("loadConfigFile", err);
    }
  }
  RETURN_IF_ERROR(errors::Wrap("walkStruct", walkStruct(pc, pc.root, "")));
  // Validation runs last, on the fully filled record, unless turned off.
  if (!pc.cfg.noValidation) RETURN_IF_ERROR(errors::Wrap("validate", validate(pc.root)));
  return {};
}

}  // namespace

// By default the process environment is read and the logger discards everything; options may
// replace both, and a null logger falls back to the no-op one.
errors::Error ParseInto(reflect::Value target, std::vector<Option> options) {
  parseContext pc;
  pc.cfg.envLookup = ProcessEnv;
  pc.cfg.logger = std::make_shared<noopLogger>();
  for (auto& opt : options) opt(pc.cfg);
  if (!pc.cfg.logger) pc.cfg.logger = std::make_shared<noopLogger>();
  pc.root = target;
  return errors::Wrap("parseTarget", parseTarget(pc));
}

}  // namespace zarnconfig
