#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "index/chunk.hpp"

namespace quarnel::index {

// The chunks of every markdown file that `input` names or contains, files in
// the order the walk meets them, each file's chunks in order.
//
// A regular file (after following links) must pass is_markdown_path and is
// keyed by its final name. Any other object that is not a directory (a
// device, a FIFO, a socket) is never listed or opened: it is the walk's only
// entry, read only when is_markdown_path holds for it (which then fails, see
// read_and_chunk_file). A directory is walked: entries in
// the order the system lists them, a directory before its contents; files
// are keyed by their path below `input` joined with "/"; directories named
// ".git", ".venv", "vendor", "target", ".target" or "node_modules" (the root
// included, unless it is a symbolic link) are skipped; symbolic links inside
// the tree are read as files and never entered. Keys with invalid UTF-8 get
// U+FFFD; two files whose keys become one are refused.
//
// Throws Error "stat {input}" (the system's message), "{input}: only .md
// files are supported", "walk directory {input}" (the failing entry and the
// system's message), "read {file}" or "chunk {file}" (from
// read_and_chunk_file), "{file} and {file} both have the source path {key};
// rename one of them" (each file as walked, in byte order, with
// escape_invalid_utf8), or, when no chunk came out and `sync` is false,
// "index input {input}" over "no markdown chunks found; pass --sync to
// reconcile an empty corpus".
std::vector<Chunk> collect_chunks(const std::filesystem::path& input, bool sync);

// True when the final component of `path` is a normal name whose extension
// (after its last ".", which is not its first character) is "md" or
// "markdown" in any ASCII case.
bool is_markdown_path(const std::filesystem::path& path);

// Reads the file at `path` as UTF-8 and appends its chunks, keyed by
// `source_path`, to `chunks`. A FIFO, socket or device is not opened. Throws
// Error "read {path}" over the system's message, "not a regular file" or
// "stream did not contain valid UTF-8", or "chunk {path}" over the
// chunker's refusal of a file whose chunks would pass their bound;
// `chunks` is then as it was.
void read_and_chunk_file(std::vector<Chunk>& chunks, const std::filesystem::path& path, std::string_view source_path);

// Prints the dry-run listing on stdout: "chunked {} pieces from {input}",
// then per chunk "  {source_path}: [{chunk_index}] {headings or (root)} |
// {preview}". Throws Error "write stdout" when the output cannot be written.
void print_dry_run(const std::filesystem::path& input, const std::vector<Chunk>& chunks);

}  // namespace quarnel::index
