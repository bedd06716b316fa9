#pragma once

#include <filesystem>
#include <string>

namespace quarnel::util {

// The whole content of the file at `path`. Throws Error with the system's
// message (no context added).
std::string read_file(const std::filesystem::path& path);

// read_file, and the content must be valid UTF-8; otherwise throws Error
// "stream did not contain valid UTF-8".
std::string read_text_file(const std::filesystem::path& path);

}  // namespace quarnel::util
