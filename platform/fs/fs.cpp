/*
 * Reads, writes and lists files with POSIX calls, turning failures into errors::Error values
 * through PathError so each message reads "<op> <path>: <reason>". Each call retries on EINTR and
 * closes its descriptor on every return path. A missing file carries ErrNotExist as its cause.
 */
#include "platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::fs {

const errors::Error& ErrNotExist() {
  // Heap-allocated and never freed, so the reference stays valid for callers comparing against it
  // at any point, including during static destruction.
  static const errors::Error& e = *new errors::Error(errors::New("file does not exist"));  // never destroyed
  return e;
}

namespace {
errors::Error PathError(const char* op, const std::string& path, int err) {
  std::string msg = std::string(op) + " " + path + ": " + std::strerror(err);
  // Lowercases only the strerror text at the end. ENOENT on open gives "open a.txt: no such file
  // or directory", while the op and path keep their case.
  std::transform(msg.end() - static_cast<long>(std::strlen(std::strerror(err))), msg.end(),
                 msg.end() - static_cast<long>(std::strlen(std::strerror(err))),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // Only ENOENT is chained to ErrNotExist so errors::Is can find it; other errnos give a plain
  // error.
  return err == ENOENT ? errors::WithCause(std::move(msg), ErrNotExist()) : errors::New(std::move(msg));
}
}  // namespace

std::expected<std::string, errors::Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

errors::Error WriteFile(const std::string& path, std::string_view data, unsigned perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return PathError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Write errors can surface only at close, so its result is reported too; success returns a
  // default Error.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

std::expected<std::vector<DirEntry>, errors::Error> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::unexpected(PathError("open", path, errno));
  std::vector<DirEntry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // When the entry does not give its type, or it is a link, stat follows the path so a link to a
    // directory counts as one. If stat fails, isDir stays false.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      if (::stat((path + "/" + name).c_str(), &st) == 0) isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back({name, isDir});
  }
  ::closedir(d);
  // Sorted by byte-wise name comparison, whatever order readdir returned.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return entries;
}

}  // namespace platform::fs
