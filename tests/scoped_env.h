#pragma once
// Environment variables set for a scope, so that no test leaks its settings
// into the tests that run after it in the same process.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumark {

/// Sets variables and, when it ends, gives each back the value it had before
/// the first set() (or unsets it). Declare it before whatever reads the
/// variables on another thread, so that the reader ends first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    bool saved = false;
    for (const auto& s : saved_) saved = saved || s.first == name;
    if (!saved) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vellumark
