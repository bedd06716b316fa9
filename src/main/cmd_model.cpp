#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "embed/embedder.hpp"
#include "main/commands.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace quarnel::cli {
namespace {

namespace fs = std::filesystem;

// True when a regular file (not a symbolic link) named model.onnx lies at or
// below `dir`. Links are not followed into directories; entries that cannot
// be read are skipped.
bool has_model_file(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(current, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::file_status own = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      if (fs::is_regular_file(own) && it->path().filename() == "model.onnx") return true;
      if (fs::is_directory(own)) pending.push_back(it->path());
    }
    ec.clear();
  }
  return false;
}

}  // namespace

void run_model_status() {
  const fs::path dir = embed::model_cache_dir();
  util::out("model={} cached={} path={}\n", embed::kModelId, has_model_file(dir) ? "true" : "false",
            util::path_text(dir));
}

void run_model_download() {
  embed::load_embedder().reset();
  const fs::path dir = embed::model_cache_dir();
  util::out("model={} ready at {}\n", embed::kModelId, util::path_text(dir));
}

}  // namespace quarnel::cli
