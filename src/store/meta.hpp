#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"

// The key/value rows of the `meta` table. Both functions throw the SQLite
// layer's Error unchanged.
namespace quarnel::store {

// The value of meta `key`, or nullopt when there is no such row. A value
// that is not text fails with the column type error.
std::optional<std::string> meta_get(Connection& db, std::string_view key);

// Inserts meta `key` or replaces its value.
void meta_set(Connection& db, std::string_view key, std::string_view value);

}  // namespace quarnel::store
