#include "store/meta.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "store/compat.hpp"
#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::store {
namespace {

using quarnel::test::TempDir;
using test::error_text;

TEST(MetaGet, ReturnsTextOrNothingAndRefusesOtherTypes) {
  TempDir dir;
  const auto path = dir / "g.db";
  Connection db = open_for_index(path);
  EXPECT_EQ(meta_get(db, "generation"), std::nullopt);
  meta_set(db, "instructions", "one");
  meta_set(db, "instructions", "two");
  EXPECT_EQ(meta_get(db, "instructions"), "two");
  db.exec("INSERT INTO meta VALUES ('bytes', X'07')");  // a TEXT column keeps a blob as it is
  EXPECT_EQ(error_text([&] { meta_get(db, "bytes"); }),
            fmt::format("database {}: invalid column type BLOB at index 0 (value), expected TEXT", path.string()));
}

}  // namespace
}  // namespace quarnel::store
