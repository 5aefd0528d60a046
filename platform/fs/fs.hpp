// File system reads with error values: "open <path>: <reason>", and a missing
// file recognisable anywhere in a chain with errors::Is(err, fs::ErrNotExist()).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform::fs {

const errors::Error& ErrNotExist();

std::expected<std::string, errors::Error> ReadFile(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDir;
};
// Entries sorted by name, without "." and "..".
std::expected<std::vector<DirEntry>, errors::Error> ReadDir(const std::string& path);

// Writes data to path, creating it with perm (less the umask) or truncating it.
errors::Error WriteFile(const std::string& path, std::string_view data, unsigned perm);

}  // namespace platform::fs
