/*
 * Implements zarntypes::UUID, a 16-byte value whose parsers accept only version 7, and NewUUID,
 * which builds one from the wall clock and random bytes. Text input goes through ParseText and
 * text output through Canonical. UUIDFromString and UUIDFromBytes add the version check, and Scan,
 * UnmarshalText and UnmarshalJSON go through them. The all-zero nil value is written as the empty
 * string, JSON null or SQL NULL, and is read back from the empty text, JSON null or SQL NULL. A
 * mutex guards NewUUID's last stamp, and random bytes come from a per-thread pool.
 */
#include "sdk/zarntypes/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"

namespace zarntypes {

namespace errors = platform::errors;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Accepts either case and returns -1 for any other character, which callers report as a format
// error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// getrandom may return fewer bytes than asked for or be interrupted, so the loop runs until all n
// bytes arrive; any other failure throws.
void FillFromKernel(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("crypto/rand: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

// Random bytes from a per-thread buffer refilled 512 bytes at a time, so a
// new identifier costs no system call most of the time.
void FillRandom(uint8_t* p, size_t n) {
  thread_local std::array<uint8_t, 512> pool;
  thread_local size_t left = 0;
  while (n > 0) {
    if (left == 0) {
      FillFromKernel(pool.data(), pool.size());
      left = pool.size();
    }
    size_t take = std::min(n, left);
    // Unused bytes are at the end of the pool: with left = 500, the next one is at index 12.
    uint8_t* src = pool.data() + pool.size() - left;
    std::memcpy(p, src, take);
    std::memset(src, 0, take);  // a byte is handed out once
    p += take;
    n -= take;
    left -= take;
  }
}

// Parses the four accepted text forms without checking the version.
std::expected<UUID::Raw, Error> ParseText(std::string_view s) {
  std::string_view hex;
  // The length selects the form: 36 canonical, 38 braced, 45 URN, 32 bare hex. All forms except
  // the bare one then share the dash and hex checks below.
  switch (s.size()) {
    case 36:
      hex = s;
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return std::unexpected(errors::New("invalid UUID format"));
      hex = s.substr(1, 36);
      break;
    case 45: {
      std::string prefix(s.substr(0, 9));
      for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The prefix matches in any case, but the error quotes it as it was given.
      if (prefix != "urn:uuid:") {
        return std::unexpected(errors::New("invalid urn prefix: " + errors::Quote(s.substr(0, 9))));
      }
      hex = s.substr(9);
      break;
    }
    case 32: {
      UUID::Raw raw;
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(errors::New("invalid UUID format"));
        raw[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return raw;
    }
    default:
      return std::unexpected(errors::New("invalid UUID length: " + std::to_string(s.size())));
  }
  if (hex[8] != '-' || hex[13] != '-' || hex[18] != '-' || hex[23] != '-') {
    return std::unexpected(errors::New("invalid UUID format"));
  }
  // Start offsets of each byte's two hex digits in the 36-character form, skipping the dashes at
  // 8, 13, 18 and 23.
  static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  UUID::Raw raw;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(hex[kPos[i]]), lo = HexValue(hex[kPos[i] + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(errors::New("invalid UUID format"));
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return raw;
}

}  // namespace

const Error& ErrUUIDVersion() {
  // Built once on the heap and never freed, so the reference stays valid; every version failure
  // returns this one value, which errors::Is matches.
  static const Error& e = *new Error(errors::New("incorrect UUID version, expected 7"));  // never destroyed
  return e;
}

UUID NewUUID() {
  static std::mutex mu;
  static uint64_t last = 0;  // 48-bit milliseconds and 12-bit sub-millisecond part
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  uint64_t ms = static_cast<uint64_t>(ns / 1'000'000);
  // The remainder is below 1'000'000, so dividing by 256 gives at most 3906, which fits 12 bits; a
  // remainder of 456'789 gives 1784.
  uint64_t sub = static_cast<uint64_t>(ns % 1'000'000) / 256;  // < 3907, fits 12 bits
  uint64_t v = ms << 12 | sub;
  {
    std::lock_guard lock(mu);
    // A stamp that is not above the previous one becomes previous + 1, so stamps strictly increase
    // across threads. When the 12-bit part passes 4095, the carry enters the milliseconds and the
    // stamp runs ahead of the clock.
    if (v <= last) v = last + 1;
    last = v;
  }
  UUID::Raw b;
  uint64_t msOut = v >> 12;
  // Bytes 0 to 5 hold the 48-bit milliseconds, most significant byte first.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(msOut >> (8 * (5 - i)));
  // The high nibble 7 marks the version; this low nibble and byte 7 carry the 12-bit
  // sub-millisecond part.
  b[6] = static_cast<uint8_t>(0x70 | ((v >> 8) & 0x0F));
  b[7] = static_cast<uint8_t>(v & 0xFF);
  FillRandom(b.data() + 8, 8);
  // The top two bits of byte 8 become 10, the RFC 4122 variant, which leaves 62 random bits.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

std::expected<UUID, Error> UUIDFromString(std::string_view text) {
  auto raw = ParseText(text);
  if (!raw) return std::unexpected(errors::Wrap("uuid.Parse", raw.error()));
  UUID u(*raw);
  if (u.Version() != 7) return std::unexpected(ErrUUIDVersion());
  return u;
}

std::expected<UUID, Error> UUIDFromBytes(std::string_view bytes) {
  if (bytes.size() != 16) {
    return std::unexpected(
        errors::Wrap("uuid.FromBytes", errors::New("invalid UUID (got " + std::to_string(bytes.size()) + " bytes)")));
  }
  UUID::Raw raw;
  std::memcpy(raw.data(), bytes.data(), 16);
  UUID u(raw);
  if (u.Version() != 7) return std::unexpected(ErrUUIDVersion());
  return u;
}

std::string UUID::Canonical() const {
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b_[i] >> 4]);
    s.push_back(kHex[b_[i] & 0xF]);
  }
  return s;
}

bool UUID::IsNil() const { return b_ == Raw{}; }
std::string UUID::String() const { return IsNil() ? std::string() : Canonical(); }
std::string UUID::Bytes() const {
  return IsNil() ? std::string() : std::string(reinterpret_cast<const char*>(b_.data()), 16);
}
std::string UUID::URN() const { return "urn:uuid:" + Canonical(); }

Error UUID::ValidateVersion() const { return Version() == 7 ? Error() : ErrUUIDVersion(); }

platform::sql::Value UUID::Value() const {
  if (IsNil()) return platform::sql::Null{};
  return Canonical();
}

Error UUID::Scan(const platform::sql::Value& v) {
  if (platform::sql::IsNull(v)) {
    *this = UUID();
    return {};
  }
  // Bytes must be the 16 raw bytes; the 36-character text delivered as bytes fails on its length.
  if (const auto* bytes = std::get_if<platform::sql::Bytes>(&v)) {
    auto u = UUIDFromBytes(bytes->data);
    if (!u) return errors::Wrap("UUIDFromBytes", u.error());
    *this = *u;
    return {};
  }
  if (const auto* text = std::get_if<std::string>(&v)) {
    auto u = UUIDFromString(*text);
    if (!u) return errors::Wrap("UUIDFromString", u.error());
    *this = *u;
    return {};
  }
  return errors::New(std::string("cannot scan ") + platform::sql::TypeName(v) + " into UUID");
}

Error UUID::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = UUID();
    return {};
  }
  auto u = UUIDFromString(text);
  if (!u) return errors::Wrap("UUIDFromString", u.error());
  *this = *u;
  return {};
}

std::expected<std::string, Error> UUID::MarshalJSON() const {
  if (IsNil()) return "null";
  std::string out;
  platform::json::AppendString(out, Canonical());
  return out;
}

Error UUID::UnmarshalJSON(std::string_view data) {
  if (data == "null") {
    *this = UUID();
    return {};
  }
  auto s = platform::json::ParseString(data);
  if (!s) return errors::Wrap("zarnjson.Unmarshal", s.error());
  auto u = UUIDFromString(*s);
  if (!u) return errors::Wrap("UUIDFromString", u.error());
  *this = *u;
  return {};
}

std::string UUID::MarshalBinary() const { return std::string(reinterpret_cast<const char*>(b_.data()), 16); }

Error UUID::UnmarshalBinary(std::string_view data) {
  if (data.size() != 16) {
    return errors::New("invalid UUID (got " + std::to_string(data.size()) + " bytes)");
  }
  std::memcpy(b_.data(), data.data(), 16);
  return {};
}

std::string UUID::Variant() const {
  uint8_t v = b_[8];
  // Reads the high bits of byte 8: 10 is RFC 4122, 110 Microsoft, 111 Future, and a leading 0
  // Reserved.
  if ((v & 0xC0) == 0x80) return "RFC4122";
  if ((v & 0xE0) == 0xC0) return "Microsoft";
  if ((v & 0xE0) == 0xE0) return "Future";
  return "Reserved";
}

// Returns 100-ns units since the 1582 epoch; version 6 is read in its own layout, and any version
// other than 6 or 7 is read in the version 1 layout.
int64_t UUID::Time() const {
  if (Version() == 7) {
    int64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = ms << 8 | b_[i];
    // Unix milliseconds moved onto the RFC's 1582 epoch in 100-ns steps.
    return ms * 10'000 + 122192928000000000LL;
  }
  int64_t t;
  if (Version() == 6) {
    // Version 6 keeps the 60-bit count most significant first, skipping the version nibble in byte
    // 6.
    t = (int64_t(b_[0]) << 52) | (int64_t(b_[1]) << 44) | (int64_t(b_[2]) << 36) | (int64_t(b_[3]) << 28) |
        (int64_t(b_[4]) << 20) | (int64_t(b_[5]) << 12) | (int64_t(b_[6] & 0x0F) << 8) | b_[7];
  } else {
    // Bytes 0 to 3 hold the low 32 bits, bytes 4 and 5 the middle 16, and byte 6's low nibble with
    // byte 7 the top 12.
    int64_t low = (int64_t(b_[0]) << 24) | (b_[1] << 16) | (b_[2] << 8) | b_[3];
    int64_t mid = (b_[4] << 8) | b_[5];
    int64_t hi = ((b_[6] & 0x0F) << 8) | b_[7];
    t = low | (mid << 32) | (hi << 48);
  }
  return t;
}

std::array<uint8_t, 6> UUID::NodeID() const {
  std::array<uint8_t, 6> n;
  std::memcpy(n.data(), b_.data() + 10, 6);
  return n;
}

// The first 4 bytes, read big-endian.
uint32_t UUID::ID() const { return (uint32_t(b_[0]) << 24) | (uint32_t(b_[1]) << 16) | (uint32_t(b_[2]) << 8) | b_[3]; }

}  // namespace zarntypes
