// The record walk shared by the JSON, YAML and TOML decoders.
//
// Each decoder turns its parser's tree into a Node tree and names its own
// rules in a Format: how a field finds its key, what null does, how a scalar
// or a map key is set, and how a mismatch is worded. Walk does the rest:
// references, records, lists, arrays and maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/reflect/reflect.hpp"

namespace zarnconfig::walk {

struct Node {
  enum class Type { Null, Bool, Int, Uint, Float, String, DateTime, List, Map };
  Type type = Type::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double number = 0;
  std::string text;                                   // String and DateTime content; a number's source form
  std::string typeName;                               // the format's own name of this node's type, for messages
  int line = 0;                                       // 1-based; 0 when the format keeps no positions
  std::vector<Node> items;                            // List
  std::vector<std::pair<std::string, Node>> members;  // Map, in document order

  bool IsScalar() const { return type != Type::Null && type != Type::List && type != Type::Map; }

  // Out of line: the members hold Nodes, complete only after this class.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};

class Format {
 public:
  virtual ~Format() = default;
  struct Key {
    std::string name;      // empty: the field is skipped
    bool anyCase = false;  // compare without regard to letter case
  };
  virtual Key FieldKey(const platform::reflect::FieldInfo& f) const = 0;
  // A null node met by a value that is not a reference.
  virtual platform::errors::Error Null(platform::reflect::Value v) const = 0;
  // A node into a value that is not a reference, record, list, array or map.
  virtual platform::errors::Error Scalar(const Node& n, platform::reflect::Value v) const = 0;
  virtual platform::errors::Error MapKey(const Node& map, const std::string& text,
                                         platform::reflect::Value key) const = 0;
  virtual platform::errors::Error Mismatch(const Node& n, platform::reflect::Value v) const = 0;
};

// The name a field's tag gives it in `format` ("json", "yaml", "toml"), up
// to the first comma: empty when the tag names none, nullopt for "-" (skipped).
std::optional<std::string> TaggedName(const platform::reflect::FieldInfo& f, const char* format);

platform::errors::Error Walk(const Node& n, platform::reflect::Value v, const Format& format);

// Whether `n` fits the integer type of `bits` bits.
bool FitsSigned(int64_t n, int bits);
bool FitsUnsigned(uint64_t n, int bits);

}  // namespace zarnconfig::walk
