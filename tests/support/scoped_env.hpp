#pragma once

#include <map>
#include <optional>
#include <string>

namespace quarnel::test {

// Sets (or, with nullopt, removes) environment variables for one test and
// puts the old values back when it goes. Not thread-safe, like setenv.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The variables that steer Application Default Credentials, set for every
// test of the binary before any test runs so that nothing can reach Google or
// a real metadata server: no credentials file, an empty gcloud
// configuration, the metadata server on a closed port of 127.0.0.1 and no
// emulator. Tests that want a fake server set these themselves.
inline constexpr const char* kClosedMetadataHost = "127.0.0.1:1";

}  // namespace quarnel::test
