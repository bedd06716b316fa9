#pragma once

#include <filesystem>
#include <string>

#include "embed/catalogue.hpp"

namespace quarnel::embed {

// The model hub to download from: HF_ENDPOINT when set and not empty (without
// trailing slashes), else the public hub.
std::string hub_endpoint();

// Makes sure every file of `model` is in its directory below `cache_dir` and
// returns that directory. A file already there is used as it is; when all are
// there nothing touches the network. Missing files are downloaded from
// hub_endpoint() one by one, each renamed into place only once complete and
// verified. Throws the Error of the failed download.
std::filesystem::path ensure_model_files(const std::filesystem::path& cache_dir, const ModelInfo& model);

}  // namespace quarnel::embed
