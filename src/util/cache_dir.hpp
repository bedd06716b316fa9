#pragma once

#include <filesystem>
#include <optional>

namespace quarnel::util {

// The per-user cache base: XDG_CACHE_HOME when set, non-empty and absolute;
// else ".cache" in the home directory (HOME when set and non-empty, else the
// current user's entry in the user database); nullopt when there is none.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace quarnel::util
