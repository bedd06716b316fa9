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
  Connection db = open_for_index(dir / "g.db");
  EXPECT_EQ(meta_get(db, "generation"), std::nullopt);
  meta_set(db, "instructions", "one");
  meta_set(db, "instructions", "two");
  EXPECT_EQ(meta_get(db, "instructions"), "two");
  db.exec("INSERT INTO meta VALUES ('bytes', X'07')");  // a TEXT column keeps a blob as it is
  EXPECT_EQ(error_text([&] { meta_get(db, "bytes"); }), "invalid column type BLOB at index 0 (value), expected TEXT");
}

}  // namespace
}  // namespace quarnel::store
