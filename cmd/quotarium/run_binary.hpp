// Runs the built executable in a directory with a given environment, as an
// operator would, and reads what it prints.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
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

// Only `env` reaches the child (plus PATH), so the test decides every setting.
inline Result RunBinary(const std::vector<std::string>& args, const std::string& dir = ".",
                        const std::map<std::string, std::string>& env = {}) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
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
  ::close(out[1]);
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace quotarium::testing
