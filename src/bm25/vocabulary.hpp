#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bm25/bm25.hpp"

// Operations on a Vocabulary, and the build in a given number of parts.
// Internal to src/bm25.
namespace quarnel::bm25::detail {

inline constexpr std::uint32_t kNoTerm = UINT32_MAX;

// A fast non-cryptographic hash of a term. The corpus is the user's own
// text, so no keyed hash is needed.
std::uint32_t hash_term(std::string_view term);

// A term's first slot: the top bits of its hash, so that walking a table in
// slot order visits terms in hash order, whatever the table's size.
// REQUIRES: n_slots is a power of two, 2 <= n_slots <= 2^32.
inline std::size_t home_slot(std::uint32_t hash, std::size_t n_slots) {
  return static_cast<std::size_t>(hash) >> (32 - std::countr_zero(n_slots));
}

inline std::string_view term_text(const Vocabulary& vocab, std::uint32_t id) {
  return std::string_view(vocab.bytes).substr(vocab.start[id], vocab.start[id + 1] - vocab.start[id]);
}

// The id of `term` (whose hash_term is `hash`), or kNoTerm.
std::uint32_t find_term(const Vocabulary& vocab, std::string_view term, std::uint32_t hash);

// The id of `term` (whose hash_term is `hash`), added when new.
std::uint32_t intern(Vocabulary& vocab, std::string_view term, std::uint32_t hash);

// build_bm25_index with the texts split into `parts` runs counted in
// parallel. For tests: any `parts` >= 1 gives the same scores.
Bm25Index build_in_parts(std::span<const std::string_view> texts, std::size_t parts);

}  // namespace quarnel::bm25::detail
