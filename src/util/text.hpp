#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel::util {

// The first `n` characters of `text`, then "..." when `text` has more than
// `n`, with every line feed replaced by a space (carriage returns stay).
std::string preview_text(std::string_view text, std::size_t n);

// `path` as UTF-8 text for output and keys; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quarnel::util
