#pragma once

#include <map>
#include <optional>
#include <string>

namespace quarnel::test {

// Sets (or, with nullopt, removes) environment variables of this process for
// the object's lifetime and restores the previous values after. Not for tests
// that run threads reading the environment meanwhile.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quarnel::test
