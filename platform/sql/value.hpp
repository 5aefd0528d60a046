// The values that cross the SQL boundary: what a driver hands over for a
// column and what it accepts as a parameter. Types with an SQL form provide
//   platform::sql::Value Value() const;               // as a parameter
//   platform::errors::Error Scan(const platform::sql::Value& v);  // from a column
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/chrono/time.hpp"

namespace platform::sql {

struct Null {};
// Raw bytes (bytea, or a column the driver could only give as bytes).
struct Bytes {
  std::string data;
};

using Value = std::variant<Null, Bytes, std::string, int64_t, double, bool, chrono::Time>;

// The name of the value's type as error messages print it ("string", "[]uint8", ...).
inline const char* TypeName(const Value& v) {
  static const char* const names[] = {"<nil>", "[]uint8", "string", "int64", "float64", "bool", "time.Time"};
  return names[v.index()];
}

inline bool IsNull(const Value& v) { return std::holds_alternative<Null>(v); }

}  // namespace platform::sql
