#include "store/chunk.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quarnel::store {
namespace {

using nlohmann::json;

TEST(MetadataJson, LaysTheChunksKeysOverTheSharedFrontMatterInByteOrder) {
  const json own = {{"_chunk_id", "c"}, {"_end_line", 2}, {"_start_line", 1}};
  const std::string own_text = R"("_chunk_id":"c","_end_line":2,"_start_line":1)";
  struct Case {
    const char* name;
    json front;  // null: no front matter
    json own;
    std::string expected;
  };
  const Case cases[] = {
      {"no front matter", nullptr, own, "{" + own_text + "}"},
      {"an empty front matter", json::object(), own, "{" + own_text + "}"},
      {"no keys of its own", {{"t", "x"}}, json::object(), R"({"t":"x"})"},
      {"nothing", nullptr, json::object(), "{}"},
      {"keys before, between and after",
       {{"A", 1}, {"_d", 2}, {"a", json::array({1, {{"k", nullptr}}})}, {"\u00e9", "v"}},
       own,
       R"({"A":1,"_chunk_id":"c","_d":2,"_end_line":2,"_start_line":1,"a":[1,{"k":null}],"é":"v"})"},
      {"front-matter keys of the same names",
       {{"_chunk_id", "mine"}, {"_start_line", 99}, {"z", true}},
       own,
       "{" + own_text + R"(,"z":true})"},
      {"invalid UTF-8", {{"k\xff", "v\xfe"}}, own, "{" + own_text + ",\"k\uFFFD\":\"v\uFFFD\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chunk chunk;
    chunk.metadata = c.own;
    if (!c.front.is_null()) chunk.front_matter = std::make_shared<const json>(c.front);
    EXPECT_EQ(metadata_json(chunk), c.expected);
    EXPECT_EQ(metadata_json(chunk), merged_metadata(chunk).dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace quarnel::store
