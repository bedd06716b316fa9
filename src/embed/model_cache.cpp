#include "embed/model_cache.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "embed/embedder.hpp"
#include "embed/hub_download.hpp"
#include "util/cache_dir.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace quarnel::embed {
namespace {

constexpr std::string_view kPublicHub = "https://huggingface.co";

// The value of `name` when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool present(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec);
}

}  // namespace

std::filesystem::path model_cache_dir() {
  if (auto dir = utf8_env("QUARNEL_MODEL_CACHE")) return *dir;
  if (auto dir = utf8_env("HF_HOME")) return *dir;
  if (auto base = util::user_cache_dir()) return *base / "quarnel" / std::string(kEngineName);
  throw Error("no cache directory (set XDG_CACHE_HOME or HOME)");
}

std::string hub_endpoint() {
  std::string endpoint(kPublicHub);
  if (const char* value = std::getenv("HF_ENDPOINT"); value != nullptr && *value != '\0') endpoint = value;
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::filesystem::path ensure_model_files(const std::filesystem::path& cache_dir, const ModelInfo& model) {
  const std::filesystem::path dir = model_files_dir(cache_dir, model);
  for (std::string_view file : model.files) {
    const std::filesystem::path dest = dir / file;
    if (present(dest)) continue;
    const std::string url = fmt::format("{}/{}/resolve/main/{}", hub_endpoint(), model.id, file);
    download_file(url, dest, file);
  }
  return dir;
}

}  // namespace quarnel::embed
