#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quarnel::index {

// Options of the `index` subcommand.
struct IndexArgs {
  std::filesystem::path input;
  std::filesystem::path db;
  bool dry_run = false;
  std::uint64_t batch = 16;
  bool full = false;
  bool sync = false;
  std::optional<std::string> instructions;
  std::optional<std::filesystem::path> instructions_file;
};

// The `index` subcommand: collect and chunk the input, then (unless
// `dry_run`) embed what changed and write it to the database in one
// transaction, then copy that write from the log into the database file.
// Progress goes to stderr, the dry-run listing to stdout; a line on stderr
// says when readers kept the copy from holding the whole index. Throws Error
// on any failure; the database is then as it was, except after Error "copy
// the committed index from {db}-wal into {db}", when the write is committed.
void run_index(const IndexArgs& args);

}  // namespace quarnel::index
