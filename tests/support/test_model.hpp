#pragma once

#include <filesystem>

namespace quarnel::test {

// The test model's files, laid out as the hub repository.
std::filesystem::path test_model_dir();

// Copies the test model into `cache_dir` in the layout the embedder caches
// the real model in, so that load_embedder() with QUARNEL_MODEL_CACHE set to
// `cache_dir` finds it without any hub.
void install_test_model(const std::filesystem::path& cache_dir);

}  // namespace quarnel::test
