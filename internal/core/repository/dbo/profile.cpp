/*
 * Converts number lists to and from the Postgres array text used for ALERT_THRESHOLDS and for the
 * alert statement's float8 arrays.
 */
#include "internal/core/repository/dbo/profile.hpp"

#include <charconv>

namespace quotarium::dbo {

// std::to_chars writes the shortest text that reads back to the same double, so 90.5 stays "90.5".
std::string NumberArray(const std::vector<double>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, values[i]);
    if (i > 0) out += ',';
    out.append(buf, r.ptr);
  }
  return out + "}";
}

// Accepts only plain comma-separated numbers inside braces. "{}" gives an empty list, while
// spaces, quotes or an empty element such as "{1,,2}" give nullopt.
std::optional<std::vector<double>> ParseNumberArray(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::vector<double> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    double d = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), d);
    if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
    out.push_back(d);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

}  // namespace quotarium::dbo
