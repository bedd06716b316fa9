#include "store/schema.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "util/error.hpp"

namespace quarnel::store {

static_assert(embed::kDim == 384, "kDimText and the fingerprint spell the dimension as 384");
static_assert(std::numeric_limits<float>::is_iec559);

const std::string kSchemaBatch = R"sql(PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  source_path TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  text TEXT NOT NULL,
  headings TEXT NOT NULL DEFAULT '[]',
  metadata TEXT NOT NULL DEFAULT '{}',
  UNIQUE(source_path, chunk_index)
);
CREATE TABLE IF NOT EXISTS embeddings (
  id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  dim INTEGER NOT NULL,
  vector BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  source_path TEXT PRIMARY KEY,
  content_hash TEXT NOT NULL
);
)sql";

const std::string& embedding_fingerprint() {
  static const std::string fingerprint = fmt::format("v1|{}:{}|dim:{}|pool:model-default|l2:true|query:bge-v1.5",
                                                     embed::kEngineName, embed::kModelId, embed::kDim);
  return fingerprint;
}

namespace {

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string headings_json(std::span<const std::string> headings) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& h : headings) array.push_back(h);
  return dump_compact(array);
}

void encode_vector(std::span<const float> values, std::span<std::byte> out) {
  if (values.empty()) return;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), values.data(), values.size() * 4);
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(values[i]);
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>(bits >> (8 * b));
    }
  }
}

void decode_vector(std::span<const std::byte> bytes, std::span<float> out) {
  if (out.empty()) return;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= std::to_integer<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
}

std::uint64_t parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw Error("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') throw Error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) throw Error("number too large to fit in target type");
  return value;
}

}  // namespace quarnel::store
