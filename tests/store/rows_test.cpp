#include "store/rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store/compat.hpp"
#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::store {
namespace {

using quarnel::test::TempDir;
using test::dump_query;
using test::write_paths;

TEST(SummaryLine, ShowsAtMostFivePathsThenAnEllipsis) {
  TempDir dir;
  Connection db = open_for_index(dir / "s.db");
  EXPECT_EQ(summary_line(db), "0 chunks across 0 files () [BAAI/bge-small-en-v1.5/384d]");
  write_paths(db, {"e.md", "b.md", "d.md", "a.md", "c.md"});
  EXPECT_EQ(summary_line(db),
            "5 chunks across 5 files (a.md, b.md, c.md, d.md, e.md) [BAAI/bge-small-en-v1.5/384d]");
  write_paths(db, {"B.md"});
  EXPECT_EQ(summary_line(db),
            "6 chunks across 6 files (B.md, a.md, b.md, c.md, d.md, \u2026) [BAAI/bge-small-en-v1.5/384d]");
}

TEST(PathQueries, ListPathsAndHashesAndDeleteOnePathWithItsVectors) {
  TempDir dir;
  Connection db = open_for_index(dir / "p.db");
  write_paths(db, {"a.md", "b.md"});
  EXPECT_EQ(load_indexed_paths(db), (std::unordered_set<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(load_file_hashes(db),
            (std::unordered_map<std::string, std::string>{{"a.md", std::string(64, 'a')}, {"b.md", std::string(64, 'a')}}));

  delete_path_rows(db, "a.md");
  delete_path_rows(db, "never-indexed.md");
  EXPECT_EQ(load_indexed_paths(db), (std::unordered_set<std::string>{"b.md"}));
  EXPECT_EQ(load_file_hashes(db).count("a.md"), 0u);
  EXPECT_EQ(dump_query(db, "SELECT COUNT(*) FROM embeddings", 1), "1\n");
}

}  // namespace
}  // namespace quarnel::store
