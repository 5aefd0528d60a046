/*
 * Reads dotenv-style files into a name-to-value map. loadEnvFile reads the file and hands its text
 * to parseEnvContent, which splits it into lines and drops blanks, comments and lines without a
 * name and '='. It also strips an optional "export " prefix and sends each value through
 * parseEnvValue. Double-quoted values get backslash escapes, single-quoted values are taken
 * literally, and bare values lose a trailing '#' comment. One bad value or overlong line fails the
 * whole file.
 */
#include <cstdio>
#include <cstring>

#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"
#include "sdk/zarnconfig/config.hpp"

namespace zarnconfig {

namespace errors = platform::errors;

namespace {

// Longest line accepted, measured after a trailing CR is removed and before trimming; a longer
// line fails the whole file.
constexpr size_t kMaxLine = 65535;

// Unicode white space, as operators' editors may leave it (no-break spaces included).
std::string_view Trim(std::string_view s) { return platform::text::TrimSpace(s); }

std::expected<std::string, errors::Error> parseDoubleQuoted(std::string_view v) {
  if (v.size() < 2 || v.back() != '"') {
    return std::unexpected(errors::New("unterminated double-quoted string: " + errors::Quote(v)));
  }
  std::string_view in = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char n = in[++i];  // handleEscape
    switch (n) {
      case '"':
        out += '"';
        break;
      case '$':
        out += '$';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

// No escapes are decoded: everything between the quotes is kept, backslashes included.
std::expected<std::string, errors::Error> parseSingleQuoted(std::string_view v) {
  if (v.size() < 2 || v.back() != '\'') {
    return std::unexpected(errors::New("unterminated single-quoted string: " + errors::Quote(v)));
  }
  return std::string(v.substr(1, v.size() - 2));
}

// Cuts at the first '#' outside quotes, together with the white space before it. A '#' with
// nothing before it leaves the value whole, so "#abc" stays "#abc". Quote characters only switch
// the scan on and off and stay in the result, so x'#'y is kept unchanged.
std::string removeInlineComment(std::string_view v) {
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      std::string_view before = platform::text::TrimRightSpace(v.substr(0, i));
      if (before.empty()) return std::string(v);
      return std::string(before);
    }
  }
  return std::string(v);
}

}  // namespace

const errors::Error& ErrEnvFileNotFound() {
  // Built once on the heap and never freed, so every call returns the same object and it outlives
  // static destruction; callers compare against it with errors::Is.
  static const errors::Error& e = *new errors::Error(errors::New("env file not found"));  // never destroyed
  return e;
}

// Trims the raw value, then picks the parser by its first character: '"', '\'' or anything else.
std::expected<std::string, errors::Error> parseEnvValue(std::string_view raw) {
  std::string_view v = Trim(raw);
  if (!v.empty() && v.front() == '"') return parseDoubleQuoted(v);
  if (!v.empty() && v.front() == '\'') return parseSingleQuoted(v);
  return removeInlineComment(v);
}

std::expected<std::map<std::string, std::string>, errors::Error> loadEnvFile(const std::string& path) {
  auto content = platform::fs::ReadFile(path);
  if (!content) {
    // A missing file maps to ErrEnvFileNotFound, so callers can treat it as "no file"; other read
    // failures are wrapped.
    if (errors::Is(content.error(), platform::fs::ErrNotExist())) return std::unexpected(ErrEnvFileNotFound());
    return std::unexpected(errors::Wrap("os.Open", content.error()));
  }
  return parseEnvContent(*content);
}

// A later line for the same name replaces the earlier value, so TWICE=first then TWICE=second
// keeps "second".
std::expected<std::map<std::string, std::string>, errors::Error> parseEnvContent(std::string_view content) {
  std::map<std::string, std::string> values;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      return std::unexpected(errors::Wrap("scanner.Err", errors::New("bufio.Scanner: token too long")));
    }
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Only "export" followed by a space is stripped; the rest is trimmed again, so several spaces
    // may follow.
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The name is the text before the first '=', so EQ=a=b gives EQ the value a=b.
    std::string_view name = Trim(line.substr(0, eq));
    if (name.empty()) continue;
    auto value = parseEnvValue(line.substr(eq + 1));
    if (!value) return std::unexpected(errors::Wrap("parseEnvValue", value.error()));
    values[std::string(name)] = std::move(*value);
  }
  return values;
}

}  // namespace zarnconfig
