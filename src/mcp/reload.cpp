#include "mcp/reload.hpp"

#include <malloc.h>

#include <cstdio>

#include <fmt/format.h>

#include "mcp/server.hpp"
#include "store/compat.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace quarnel::mcp {
namespace {

struct Loaded {
  store::Connection connection;
  store::Corpus corpus;
  std::string instructions;
};

// The fresh state when the file changed and loads cleanly, else nullopt.
// REQUIRES: the stamp lock held by the caller, who stores the stamp.
std::optional<Loaded> load_if_changed(const std::filesystem::path& path, std::optional<DbStamp>& stored) {
  const std::optional<DbStamp> first = db_stamp(path);
  if (!first) return std::nullopt;
  if (stored && stamp_unchanged(*first, *stored)) return std::nullopt;
  std::optional<Loaded> loaded;
  try {
    store::Connection connection = store::open_read_only(path);
    store::Corpus corpus = store::load_corpus(connection);
    std::string instructions = read_instructions(connection);
    loaded.emplace(Loaded{std::move(connection), std::move(corpus), std::move(instructions)});
  } catch (const std::exception&) {
    // A failed reload leaves no trace: the old state stays and the next
    // call tries again.
    return std::nullopt;
  }
  // The file must still be the one that was loaded.
  const std::optional<DbStamp> second = db_stamp(path);
  if (!second || second->db_ino != first->db_ino || second->generation != first->generation) return std::nullopt;
  stored = second;
  return loaded;
}

}  // namespace

void prepare_allocator_for_reloads() {
  // A fixed threshold also ends glibc's habit of raising it to the size of
  // each mapped block freed, after which a corpus' large buffers would come
  // from the arenas too.
  constexpr int kMapFromBytes = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMapFromBytes);
}

void reload_if_changed(McpServer& server) {
  std::optional<Loaded> loaded;
  {
    // A poisoned stamp lock still holds a whole stamp (it is only ever
    // assigned whole), so the check goes on as usual.
    auto stamp = server.last_stamp.lock();
    loaded = load_if_changed(server.db_path, *stamp);
  }
  if (!loaded) return;
  // Each swap installs a whole value, so it goes ahead under a poisoned
  // lock too; the lock stays marked and its users keep reporting it.
  *server.connection.lock() = std::move(loaded->connection);
  *server.corpus.lock() = std::move(loaded->corpus);
  *server.instructions.lock() = std::move(loaded->instructions);
  // The old connection and corpus went with the assignments above, back to
  // the allocator arenas of the threads that built them (the worker that ran
  // the reload and the load's own threads). An arena keeps freed pages for
  // its thread's later use, so without a trim every worker that ever
  // reloaded would keep a corpus' worth of free memory.
  loaded.reset();
  malloc_trim(0);
  try {
    const std::string line = fmt::format("quarnel: reloaded index from {}\n", util::path_text(server.db_path));
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

}  // namespace quarnel::mcp
