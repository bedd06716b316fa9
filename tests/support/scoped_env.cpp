#include "support/scoped_env.hpp"

#include <cstdlib>

namespace quarnel::test {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Runs before main, so before any test or fake server thread exists.
[[maybe_unused]] const bool kGoogleEnvironmentSealed = [] {
  put("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
  put("STORAGE_EMULATOR_HOST", std::nullopt);
  put("CLOUDSDK_CONFIG", "/nonexistent/quarnel-test-gcloud");
  put("GCE_METADATA_HOST", kClosedMetadataHost);
  put("NO_PROXY", "127.0.0.1,localhost");
  return true;
}();

}  // namespace

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) put(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  put(name, value);
}

}  // namespace quarnel::test
