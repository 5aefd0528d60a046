// UUID: 16 bytes in RFC 9562 order, generated as version 7. The nil UUID maps
// to the empty text, JSON null and SQL NULL; only version 7 values are read.
//
//   zarntypes::UUID id = zarntypes::NewUUID();
//   std::string text = id.String();              // 0190f2c4-8a1b-7c3d-9e4f-...
//   auto back = zarntypes::UUIDFromString(text);  // std::expected<UUID, Error>
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/sql/value.hpp"

namespace zarntypes {

using platform::errors::Error;

class UUID {
 public:
  using Raw = std::array<uint8_t, 16>;
  UUID() = default;
  explicit UUID(const Raw& raw) : b_(raw) {}

  std::string String() const;
  bool IsNil() const;
  Raw ToUUID() const { return b_; }
  std::string Bytes() const;  // empty for the nil UUID
  std::string URN() const;
  Error ValidateVersion() const;

  platform::sql::Value Value() const;
  Error Scan(const platform::sql::Value& v);
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);
  std::expected<std::string, Error> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
  std::string MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);

  int Version() const { return b_[6] >> 4; }
  std::string Variant() const;
  int64_t Time() const;  // 100-ns intervals since 1582-10-15 (the RFC's clock)
  int ClockSequence() const { return ((b_[8] & 0x3f) << 8) | b_[9]; }
  std::array<uint8_t, 6> NodeID() const;
  uint32_t ID() const;
  uint8_t Domain() const { return b_[9]; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::string Canonical() const;
  Raw b_{};
};

// A new version 7 UUID, strictly increasing within the process. A failing
// kernel random source throws std::runtime_error.
UUID NewUUID();
std::expected<UUID, Error> UUIDFromString(std::string_view text);
std::expected<UUID, Error> UUIDFromBytes(std::string_view bytes);

// "incorrect UUID version, expected 7": one shared value, compare with errors::Is.
const Error& ErrUUIDVersion();

}  // namespace zarntypes
