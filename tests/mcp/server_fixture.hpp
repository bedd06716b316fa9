#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "embed/embedder.hpp"
#include "mcp/server.hpp"
#include "store/compat.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel::mcp {

// The corpus the tool tests search: a few small files, two paths that only
// LIKE wildcards would confuse, a chunk without headings or chunk id,
// files of 120 and 100 chunks and 30 one-chunk files that share their words.
inline std::vector<store::Chunk> sample_chunks() {
  using test::make_chunk;
  std::vector<store::Chunk> c = {
      make_chunk("teams/storage.md", 0, {"Storage team"},
                 "The storage team owns the database and the cache. Alice manages the storage team.",
                 "aaaa000000000001"),
      make_chunk("teams/storage.md", 1, {"Storage team", "Backup process"}, "Backups run every night.",
                 "aaaa000000000002"),
      make_chunk("guides/backport.md", 0, {"Backport"},
                 "To backport a fix, cherry pick the commit into the release branch.\nThen open a request. "
                 "Write a short note about the fix, the version and the release, and tell the team which "
                 "tests you ran before and after the change, so that the release is easy to check.",
                 "bbbb000000000001"),
      make_chunk("notes.md", 0, {}, "Loose note without headings.", ""),
      make_chunk("a_b/x.md", 0, {"A"}, "under a_b", "c000000000000001"),
      make_chunk("axb/x.md", 0, {"A"}, "under axb", "c000000000000002"),
      make_chunk("100%/x.md", 0, {"P"}, "percent", "c000000000000003"),
      make_chunk("1000/x.md", 0, {"P"}, "thousand", "c000000000000004"),
  };
  for (int i = 0; i < 120; ++i) {
    c.push_back(make_chunk("big.md", i, {"Big", fmt::format("Part {}", i)}, fmt::format("part {} of the big file", i),
                           fmt::format("d{:015}", i)));
  }
  for (int i = 0; i < 100; ++i) {
    c.push_back(make_chunk("filler.md", i, {"Filler"}, "filler text", fmt::format("e{:015}", i)));
  }
  for (int i = 0; i < 30; ++i) {
    c.push_back(make_chunk(fmt::format("many/{:02}.md", i), 0, {"Many"}, "common words in many files",
                           fmt::format("f{:015}", i)));
  }
  return c;
}

// A server over the database at `db`, as serve builds it.
inline std::unique_ptr<McpServer> open_server(const std::filesystem::path& db) {
  store::Connection connection = store::open_read_only(db);
  store::Corpus corpus = store::load_corpus(connection);
  return server_new(std::move(connection), std::move(corpus), test::test_embedder(), db);
}

// Marks `lock` as failed-while-held, as a holder leaving by an exception does.
template <class T>
void poison(util::Guarded<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace quarnel::mcp
