// JSON output where the form is fixed.
//
// Writer appends to a string: keys in the order written, "<", ">" and "&"
// escaped as \u003c, \u003e and \u0026 (safe inside HTML), invalid UTF-8
// replaced by U+FFFD, and numbers in the shortest form that reads back to the
// same double. Reading JSON: parse.hpp.
//
//   json::Writer w;
//   w.BeginObject(); w.Key("edge"); w.String(name); w.EndObject();
//   send(w.Take());
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform::json {

// Appends `s` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);
// Appends the shortest text that reads back as `v` (null for NaN and infinities).
void AppendDouble(std::string& out, double v);

class Writer {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Appends an already encoded JSON value.
  void Raw(std::string_view encoded);
  // Appends already encoded object members ("k":v,...) to the open object.
  void Members(std::string_view encoded);
  void Reserve(size_t n) { out_.reserve(n); }

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Open(char c);
  void Close(char c);
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace platform::json
