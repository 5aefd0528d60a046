/*
 * Parses tag text of space-separated name:"value" pairs from left to right and returns the
 * unescaped value of the first pair whose name matches. A missing key or malformed text gives
 * nullopt: a bad name, a colon not followed by a quote, or a missing closing quote ends the scan.
 */
#include "platform/reflect/tag.hpp"

namespace platform::reflect {

std::optional<std::string> Tag::Lookup(std::string_view key) const {
  std::string_view tag = text_;
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    // A name runs up to the colon; control characters, blanks and quotes end the scan.
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f) {
      ++i;
    }
    // For "env:API_URL" the name ends at ':' but the next character is not '"', so the scan stops.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    // Scan the quoted value.
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // A backslash skips the next character, so an escaped quote does not end the value.
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    // The first pair with this name wins, and later duplicates are never read.
    if (name != key) continue;
    std::string value;
    for (size_t k = 1; k + 1 < quoted.size(); ++k) {
      char c = quoted[k];
      if (c == '\\' && k + 2 < quoted.size()) {
        char n = quoted[++k];
        switch (n) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          default:
            value += n;
        }
      } else {
        value += c;
      }
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace platform::reflect
