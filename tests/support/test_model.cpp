#include "support/test_model.hpp"

#include "embed/catalogue.hpp"
#include "support/run.hpp"

namespace quarnel::test {

std::filesystem::path test_model_dir() { return fixtures_dir() / "model"; }

void install_test_model(const std::filesystem::path& cache_dir) {
  const embed::ModelInfo& model = embed::bge_small_en_v15();
  const std::filesystem::path dir = embed::model_files_dir(cache_dir, model);
  for (std::string_view file : model.files) {
    const std::filesystem::path dest = dir / file;
    std::filesystem::create_directories(dest.parent_path());
    std::filesystem::copy_file(test_model_dir() / file, dest, std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace quarnel::test
