// Reading JSON: the one entry every reader goes through, so that parse
// failures and kind names read the same everywhere. Documents are
// nlohmann::json values; writing them back goes through the fixed-form
// Writer (json.hpp).
//
//   auto doc = json::Parse(body);
//   if (!doc) return errors::Wrap("json.Unmarshal", doc.error());
//   if (!doc->is_object()) ... json::KindName(*doc) ...
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"

namespace platform::json {

using Value = nlohmann::json;

// The whole text as one JSON value; anything but white space after it is an error.
std::expected<Value, errors::Error> Parse(std::string_view text);
// The first JSON value in the text; whatever follows it is not read.
std::expected<Value, errors::Error> ParseFirst(std::string_view text);
// A text that must be exactly one JSON string: its content.
std::expected<std::string, errors::Error> ParseString(std::string_view text);
// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(const Value& v);
// Writes a document (object keys in the document's own order).
void Write(Writer& w, const Value& v);
// The document's text, as Write forms it.
std::string Text(const Value& v);

}  // namespace platform::json
