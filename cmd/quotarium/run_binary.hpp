// Runs the built executable in a directory with a given environment, as an
// operator would, and reads what it prints.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quotarium::testing {

struct Result {
  std::string out;
  int status = -1;
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> recs;
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      recs.push_back(nlohmann::ordered_json::parse(out.substr(start, nl - start)));
      start = nl == std::string::npos ? out.size() : nl + 1;
    }
    return recs;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> msgs;
    for (const auto& r : Records()) msgs.push_back(r["msg"]);
    return msgs;
  }
};

namespace detail {
// In the child: stdout to outFd, then the executable with only `env` (plus PATH),
// and at most `maxFiles` descriptors when that is positive.
[[noreturn]] inline void ExecChild(int outFd, const std::vector<std::string>& args, const std::string& dir,
                                   const std::map<std::string, std::string>& env, int maxFiles = 0) {
  ::dup2(outFd, 1);
  // Nothing of the test process's leaks into the child: it starts with 0, 1 and 2 only.
  ::close_range(3, ~0U, 0);
  if (maxFiles > 0) {
    rlimit lim{static_cast<rlim_t>(maxFiles), static_cast<rlim_t>(maxFiles)};
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  std::vector<std::string> envStrings = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv = {const_cast<char*>(QUOTARIUM_BINARY)};
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(QUOTARIUM_BINARY, argv.data(), envp.data());
  ::_exit(127);
}

inline int ExitStatus(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace detail

// Runs the executable to its end. Only `env` reaches the child (plus PATH),
// so the test decides every setting.
inline Result RunBinary(const std::vector<std::string>& args, const std::string& dir = ".",
                        const std::map<std::string, std::string>& env = {}, int maxFiles = 0) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    detail::ExecChild(out[1], args, dir, env, maxFiles);
  }
  ::close(out[1]);
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  r.status = detail::ExitStatus(pid);
  return r;
}

// The executable running in the background, its output collected in a file.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, const std::string& dir,
          const std::map<std::string, std::string>& env = {}, int maxFiles = 0) {
    char path[] = "/tmp/quotarium-out-XXXXXX";
    int fd = ::mkstemp(path);
    path_ = path;
    pid_ = ::fork();
    if (pid_ == 0) detail::ExecChild(fd, args, dir, env, maxFiles);
    ::close(fd);
  }
  // Its exit status once it has ended by itself within `wait` (-1 for a death
  // by signal); nullopt while it still runs.
  std::optional<int> Exited(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Spawned() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      detail::ExitStatus(pid_);
    }
    ::unlink(path_.c_str());
  }
  Spawned(const Spawned&) = delete;
  std::string Output() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // True once the output holds `text` (within `wait`).
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + wait;
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  pid_t Pid() const { return pid_; }
  // Resident memory in kB (VmRSS), 0 once it has ended.
  long RssKB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }
  // Sends `sig` and waits for the end.
  Result Stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    Result r;
    r.status = detail::ExitStatus(pid_);
    pid_ = -1;
    r.out = Output();
    return r;
  }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// A working directory with ".env" naming the database and the provider, and a
// copy of ./migrations. `extra` lines are appended to ".env".
struct WorkDir {
  std::filesystem::path dir;
  WorkDir(const std::string& name, const std::string& host, bool withMigrations = true, int port = 8080,
          const std::string& dbname = "postgres", const std::string& apiURL = "http://127.0.0.1:1",
          const std::string& extra = "")
      : dir(std::filesystem::temp_directory_path() / ("quotarium-" + name)) {
    namespace fs = std::filesystem;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (withMigrations) fs::copy(fs::path(QUOTARIUM_SOURCE_DIR) / "migrations", dir / "migrations");
    std::ofstream(dir / ".env") << "APP__NAME=quotarium\nSERVER__PORT=" << port << "\n"
                                << "DATABASE__HOST=" << host << "\nDATABASE__USER=postgres\nDATABASE__PASSWORD=\n"
                                << "DATABASE__DBNAME=" << dbname << "\nDATABASE__SSLMODE=disable\n"
                                << "SCHEDULER__CRON=0 0 1 1 *\nFIREWORKS__API_URL=" << apiURL << "\n"
                                << "FIREWORKS__PROXY=\n"
                                << extra;
  }
};

// A port nothing listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace quotarium::testing
