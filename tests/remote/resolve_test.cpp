/*
 * Tests resolve_db_blocking on values that need no download. A local value comes back trimmed as a
 * path, even for a directory that does not exist. Errors from parsing reach the caller unchanged.
 */
#include "remote/resolve.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace quarnel::remote {
namespace {

TEST(ResolveDbBlocking, ReturnsALocalPathTrimmedWithoutLookingAtIt) {
  EXPECT_EQ(resolve_db_blocking(" my.db "), std::filesystem::path("my.db"));
  EXPECT_EQ(resolve_db_blocking("/no/such/dir/x.db"), std::filesystem::path("/no/such/dir/x.db"));
}

TEST(ResolveDbBlocking, PassesParseErrorsUpUnchanged) {
  try {
    resolve_db_blocking("gs://docs");
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "gs:// URL missing object path: gs://docs");
  }
}

}  // namespace
}  // namespace quarnel::remote
