/*
 * Tests parse_db_location, which turns a --db value into either a Local path or a CloudStorage
 * bucket, object and optional project. It also tests the exact error messages thrown for malformed
 * values. The first test checks which alternative of the variant was parsed, then compares its
 * fields. The second expects every listed value to throw an Error with the given description.
 */
#include "remote/location.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace quarnel::remote {
namespace {

struct LocationCase {
  const char* text;
  DbLocation expected;
};

TEST(ParseDbLocation, ReadsLocalPathsAndBothCloudStorageForms) {
  const LocationCase cases[] = {
      {"  data/kb.db  ", Local{"data/kb.db"}},
      {"\u3000my.db\t", Local{"my.db"}},
      {"GS://b/o", Local{"GS://b/o"}},
      {"Gs://b/o", Local{"Gs://b/o"}},
      {"gs:/b/o", Local{"gs:/b/o"}},
      {" gs://b/o ", CloudStorage{"b", "o", std::nullopt}},
      {"gs://docs-bucket/prod/kb.db", CloudStorage{"docs-bucket", "prod/kb.db", std::nullopt}},
      {"gs://b/x/y/z", CloudStorage{"b", "x/y/z", std::nullopt}},
      {"gs://projects/acme/buckets/docs/objects/a/b.db", CloudStorage{"docs", "a/b.db", "acme"}},
      {"gs://projects/_/buckets/docs/objects/kb.db", CloudStorage{"docs", "kb.db", std::nullopt}},
      {"gs://projects/__/buckets/docs/objects/kb.db", CloudStorage{"docs", "kb.db", "__"}},
      {"gs://projects/_x/buckets/docs/objects/kb.db", CloudStorage{"docs", "kb.db", "_x"}},
  };
  for (const LocationCase& c : cases) {
    const DbLocation got = parse_db_location(c.text);
    // Comparing index() first means a wrong alternative fails here, before std::get could throw
    // bad_variant_access.
    ASSERT_EQ(got.index(), c.expected.index()) << c.text;
    if (const Local* local = std::get_if<Local>(&got)) {
      EXPECT_EQ(local->path, std::get<Local>(c.expected).path) << c.text;
    } else {
      EXPECT_EQ(std::get<CloudStorage>(got), std::get<CloudStorage>(c.expected)) << c.text;
    }
  }
}

TEST(ParseDbLocation, NamesWhatIsWrongWithAMalformedValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "--db must not be empty"},
      {" \n\t ", "--db must not be empty"},
      {"gs://", "gs:// URL missing object path: gs://"},
      {"gs://docs", "gs:// URL missing object path: gs://docs"},
      {"gs://docs/", "gs:// URL missing object path: gs://docs/"},
      {"gs:///kb.db", "gs:// URL missing bucket name"},
      {"gs://projects", "gs:// URL missing object path: gs://projects"},
      {"gs://projects/kb.db",
       "expected projects/PROJECT/buckets/BUCKET/objects/OBJECT..., got projects/kb.db"},
      {"gs://projects/acme/buckets/docs",
       "expected projects/PROJECT/buckets/BUCKET/objects/OBJECT..., got projects/acme/buckets/docs"},
      {"gs://projects/acme/bucket/docs/objects/kb.db",
       "expected projects/PROJECT/buckets/BUCKET/objects/OBJECT..., got projects/acme/bucket/docs/objects/kb.db"},
      {"gs://projects//buckets/docs/objects/kb.db",
       "incomplete GCS resource name: projects//buckets/docs/objects/kb.db"},
      {"gs://projects/p/buckets//objects/kb.db", "incomplete GCS resource name: projects/p/buckets//objects/kb.db"},
      {"gs://projects/p/buckets/b/objects/", "incomplete GCS resource name: projects/p/buckets/b/objects/"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_db_location(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), message) << text;
    }
  }
}

}  // namespace
}  // namespace quarnel::remote
