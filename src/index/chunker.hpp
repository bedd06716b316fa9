#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "index/chunk.hpp"

namespace quarnel::index {

// Longest chunk text, in characters, that stays whole; base of the window budget.
inline constexpr std::size_t MAX_CHUNK_CHARS = 1800;
// Highest token estimate of a chunk text that stays whole, and of a part's
// heading prefix plus window.
inline constexpr std::uint64_t MAX_CHUNK_TOKENS = 450;
// Smallest window budget of a split, in characters.
inline constexpr std::size_t MIN_WINDOW_CHARS = 200;
// Largest overlap between consecutive windows of a split, in characters.
inline constexpr std::size_t MAX_OVERLAP_CHARS = 200;

// The chunks of one markdown file, in document order, `chunk_index` 0, 1, 2...
//
// YAML front matter becomes every chunk's metadata: one object that the
// file's chunks share (Chunk::front_matter). The rest is cut into one chunk
// per heading section (the text before the first heading is a section
// without headings). A chunk's text is its heading path joined with " > ", a
// blank line and the trimmed section content (the content alone without
// headings). Its own metadata holds `_chunk_id` (16 hex digits of a SHA-256
// over `source_path`, the heading path and the content; "-occN" for the N-th
// repeat of a section in the file; "-P" for part P of a split section),
// `_start_line` and `_end_line` (1-based, counted in line feeds of `text`).
// A section over MAX_CHUNK_CHARS characters or MAX_CHUNK_TOKENS estimated
// tokens is cut into overlapping parts that all carry the section's lines,
// unless its heading prefix alone estimates over MAX_CHUNK_TOKENS / 2 tokens
// or holds over MAX_CHUNK_CHARS characters: then it stays whole.
//
// `source_path` is copied and hashed verbatim. A text without non-whitespace
// content gives no chunks. One leading byte-order mark (U+FEFF) is dropped
// first. Keeps no state; never fails.
// REQUIRES: `text` is valid UTF-8.
std::vector<Chunk> chunk_markdown(std::string_view source_path, std::string_view text);

// Token estimate of `text`: over its words (runs of non-whitespace), the sum
// of each word's character count divided by 4, rounded up; at least 1.
std::uint64_t estimate_tokens(std::string_view text);

}  // namespace quarnel::index
