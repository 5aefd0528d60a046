/*
 * Fills a reflected value from a format-neutral Node tree and leaves each format's own choices to
 * a Format. Walk dispatches on the destination's kind. References are followed or allocated.
 * Records match map members to field keys. Lists and maps are cleared and refilled, fixed arrays
 * take a prefix, and every other kind goes to Format::Scalar. The first error from any nested call
 * stops the walk and is returned unchanged. FitsSigned, FitsUnsigned and TaggedName are not used
 * by Walk itself.
 */
#include "sdk/zarnconfig/walk.hpp"

#include <strings.h>

#include <limits>

namespace zarnconfig::walk {

namespace errors = platform::errors;
namespace reflect = platform::reflect;
using reflect::Kind;

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

// A width of 0 or less, or 64 and up, fits everything. For bits 8, lim is 127, so the accepted
// range is -128..127.
bool FitsSigned(int64_t n, int bits) {
  if (bits <= 0 || bits >= 64) return true;
  int64_t lim = (int64_t{1} << (bits - 1)) - 1;
  return n <= lim && n >= -lim - 1;
}

// For bits 8 the limit is 255. A width of 64 is caught before the shift, because shifting a 64-bit
// 1 by 64 is undefined.
bool FitsUnsigned(uint64_t n, int bits) { return bits <= 0 || bits >= 64 || n <= (uint64_t{1} << bits) - 1; }

std::optional<std::string> TaggedName(const reflect::FieldInfo& f, const char* format) {
  std::string name = f.tag.Get(format);
  // Drops options after the first comma, so "port,omitempty" yields "port". With no comma, find
  // returns npos and substr keeps the whole tag.
  name = name.substr(0, name.find(','));
  if (name == "-") return std::nullopt;
  return name;
}

namespace {

// Scans linearly in document order, so with duplicate member names the first match wins. With
// anyCase, strcasecmp ignores ASCII letter case.
const Node* FindField(const Node& map, const Format::Key& key) {
  for (const auto& [name, child] : map.members) {
    if (key.anyCase ? strcasecmp(name.c_str(), key.name.c_str()) == 0 : name == key.name) return &child;
  }
  return nullptr;
}

}  // namespace

errors::Error Walk(const Node& n, reflect::Value v, const Format& format) {
  Kind k = v.GetKind();
  // A null node sets the reference to nil. Otherwise a nil reference gets a fresh element before
  // the walk descends, so chains of references unwind by recursion.
  if (k == Kind::Pointer) {
    if (n.type == Node::Type::Null) {
      v.SetNil();
      return {};
    }
    return Walk(n, v.IsNil() ? v.MakeElem() : v.Elem(), format);
  }
  // Null meeting a non-reference is left to the format to accept or reject.
  if (n.type == Node::Type::Null) return format.Null(v);
  switch (k) {
    case Kind::Struct:
      if (n.type != Node::Type::Map) return format.Mismatch(n, v);
      // Unexported fields and fields with an empty key are skipped. A field with no matching
      // member keeps its current value.
      for (const auto& f : v.Type()->fields) {
        if (!f.exported) continue;
        Format::Key key = format.FieldKey(f);
        if (key.name.empty()) continue;
        if (const Node* child = FindField(n, key)) RETURN_IF_ERROR(Walk(*child, v.Field(f), format));
      }
      return {};
    case Kind::List:
      if (n.type != Node::Type::List) return format.Mismatch(n, v);
      // List contents are replaced, not merged: the list is cleared, then one element is appended
      // per item.
      v.Clear();
      for (const auto& item : n.items) RETURN_IF_ERROR(Walk(item, v.Append(), format));
      return {};
    case Kind::Array:
      if (n.type != Node::Type::List) return format.Mismatch(n, v);
      // Only the shorter of the two lengths is filled. Extra items are ignored, and array slots
      // past the items keep their old values.
      for (size_t i = 0; i < v.Len() && i < n.items.size(); ++i) RETURN_IF_ERROR(Walk(n.items[i], v.Index(i), format));
      return {};
    case Kind::Map:
      if (n.type != Node::Type::Map) return format.Mismatch(n, v);
      v.Clear();
      for (const auto& [text, child] : n.members) {
        // Each member gets a fresh key holder. The format parses the key text into it, then insert
        // places the key and returns the slot for the value, which the recursive walk fills.
        auto holder = v.Type()->keyHolder();
        RETURN_IF_ERROR(format.MapKey(n, text, reflect::Value(holder.get(), v.Type()->key)));
        RETURN_IF_ERROR(Walk(child, reflect::Value(v.Type()->insert(v.Ptr(), holder.get()), v.Type()->elem), format));
      }
      return {};
    default:
      return format.Scalar(n, v);
  }
}

}  // namespace zarnconfig::walk
