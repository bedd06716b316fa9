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
// The chunks of one file may hold, in their records' text, headings JSON,
// metadata JSON and source paths together, at most this many bytes per byte
// of the file, plus kChunkBytesBase. Real files stay near 3 per byte; the
// base leaves room for front matter repeated in many small chunks.
inline constexpr std::uint64_t kChunkBytesPerFileByte = 32;
inline constexpr std::uint64_t kChunkBytesBase = std::uint64_t{64} << 20;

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
// first. Keeps no state.
//
// The chunks' records may hold at most max_chunk_bytes(text.size()) bytes
// (see kChunkBytesPerFileByte), counted as each chunk is made and before its
// text is built, so that memory stays linear in the file's size. Throws
// Error "its chunks would hold over {bound} bytes of text, headings,
// metadata and paths, the bound for a file of {size} bytes (...); split the
// file or shorten its headings and front matter" for a file past it.
// REQUIRES: `text` is valid UTF-8.
std::vector<Chunk> chunk_markdown(std::string_view source_path, std::string_view text);

// For tests: chunk_markdown with `max_bytes` for the bound.
std::vector<Chunk> chunk_markdown(std::string_view source_path, std::string_view text, std::uint64_t max_bytes);

// kChunkBytesPerFileByte x `file_bytes` + kChunkBytesBase.
std::uint64_t max_chunk_bytes(std::size_t file_bytes);

// Token estimate of `text`: over its words (runs of non-whitespace), the sum
// of each word's character count divided by 4, rounded up; at least 1.
std::uint64_t estimate_tokens(std::string_view text);

}  // namespace quarnel::index
