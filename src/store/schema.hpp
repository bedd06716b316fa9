#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embedder.hpp"

// The index database file: the schema batch, the meta keys and their fixed
// values, and the encodings of the JSON and vector columns. Everything here
// is pure; the operations on a connection live in compat.hpp, meta.hpp,
// rows.hpp, write_transaction.hpp and corpus.hpp.
namespace quarnel::store {

// The SQL batch that every index run executes right after opening: WAL
// journal, foreign keys on, then the four tables, each "IF NOT EXISTS".
extern const std::string kSchemaBatch;

// Meta keys.
inline constexpr std::string_view kKeySchemaVersion = "schema_version";
inline constexpr std::string_view kKeyModelId = "model_id";
inline constexpr std::string_view kKeyDim = "dim";
inline constexpr std::string_view kKeyChunkerVersion = "chunker_version";
inline constexpr std::string_view kKeyGeneration = "generation";
inline constexpr std::string_view kKeyEmbeddingFingerprint = "embedding_fingerprint";
inline constexpr std::string_view kKeyInstructions = "instructions";

// Fixed meta values.
inline constexpr std::string_view kSchemaVersion = "1";
inline constexpr std::string_view kDimText = "384";
inline constexpr std::string_view kChunkerVersion = "4";

// Bytes of one stored vector of embed::kDim floats.
inline constexpr std::size_t kVectorBytes = embed::kDim * 4;

// "v1|onnx:BAAI/bge-small-en-v1.5|dim:384|pool:model-default|l2:true|query:bge-v1.5",
// built from the embedder's constants. Compared byte for byte.
const std::string& embedding_fingerprint();

// The compact JSON text of a heading list ("[]" when empty). Invalid UTF-8
// inside a string is written as U+FFFD. (A chunk's metadata text is
// metadata_json in store/chunk.hpp.)
std::string headings_json(std::span<const std::string> headings);

// Writes `values` into `out` as little-endian IEEE-754 floats, 4 bytes each.
// REQUIRES: out.size() == values.size() * 4.
void encode_vector(std::span<const float> values, std::span<std::byte> out);

// Reads `bytes` (little-endian floats) into `out`.
// REQUIRES: bytes.size() == out.size() * 4.
void decode_vector(std::span<const std::byte> bytes, std::span<float> out);

// Parses unsigned 64-bit decimal text: an optional '+', then one or more
// ASCII digits (leading zeros allowed), nothing else. Throws Error
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
std::uint64_t parse_u64(std::string_view text);

}  // namespace quarnel::store
