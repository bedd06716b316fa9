#include "mcp/requests.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace quarnel::mcp {
namespace {

// The decoding failure text for `arguments`, or "ok".
template <class F>
std::string outcome(F decode, const char* arguments) {
  try {
    decode(Json::parse(arguments));
    return "ok";
  } catch (const Error& e) {
    return describe(e);
  }
}

TEST(DecodeArguments, ReportsEachFailureInTheReadersWords) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(null)", "missing field `query`"},
      {R"({})", "missing field `query`"},
      {R"({"query":null})", "invalid type: null, expected a string"},
      {R"({"query":7})", "invalid type: integer `7`, expected a string"},
      {R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"query":"q","limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"query":"q","limit":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"query":"q","limit":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"query":"q","limit":"five"})", "invalid type: string \"five\", expected u64"},
      {R"({"query":"q","limit":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"query":"q","tag":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"query":"q","heading":{}})", "invalid type: map, expected a string"},
      {R"([])", "invalid type: sequence, expected a map"},
      {R"({"query":"q","limit":null,"tag":null,"extra":[1]})", "ok"},
      {R"({"query":"q","limit":18446744073709551615})", "ok"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(outcome(decode_search_request, arguments), expected) << arguments;
  }
}

TEST(DecodeArguments, FillsTheRecordsWithoutTrimmingOrDefaults) {
  const SearchRequest s = decode_search_request(
      Json::parse(R"({"query":"  q ","limit":0,"path_prefix":"","heading":"H","tag":null})"));
  EXPECT_EQ(s.query, "  q ");
  EXPECT_EQ(s.limit, 0u);
  EXPECT_EQ(s.path_prefix, "");
  EXPECT_EQ(s.heading, "H");
  EXPECT_EQ(s.tag, std::nullopt);

  const ListRequest l = decode_list_request(Json());
  EXPECT_EQ(l.limit, std::nullopt);
  EXPECT_EQ(l.path_prefix, std::nullopt);
  EXPECT_EQ(l.offset, std::nullopt);
  EXPECT_EQ(decode_list_request(Json::parse(R"({"offset":18446744073709551615})")).offset, UINT64_MAX);

  EXPECT_EQ(decode_get_chunk_by_id_request(Json::parse(R"({"chunk_id":" x "})")).chunk_id, " x ");
  EXPECT_EQ(outcome(decode_get_chunk_by_id_request, "{}"), "missing field `chunk_id`");

  const GetDocumentRequest d = decode_get_document_request(Json::parse(R"({"source_path":"a.md","chunk_index":3})"));
  EXPECT_EQ(d.source_path, "a.md");
  EXPECT_EQ(d.chunk_index, 3u);
  EXPECT_EQ(outcome(decode_get_document_request, R"({"chunk_index":1})"), "missing field `source_path`");
}

TEST(InputSchemas, AreWrittenMemberByMemberInByteOrder) {
  EXPECT_EQ(list_request_schema().dump(),
            R"x({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)x"
            R"x("limit":{"description":"Max chunks to list (default 50, maximum 200)","format":"uint","minimum":0,)x"
            R"x("type":["integer","null"]},)x"
            R"x("offset":{"description":"Zero-based chunk offset for pagination","format":"uint","minimum":0,)x"
            R"x("type":["integer","null"]},)x"
            R"x("path_prefix":{"description":"Only list chunks whose source_path starts with this prefix.",)x"
            R"x("type":["string","null"]}},"type":"object"})x");
  EXPECT_EQ(get_chunk_by_id_request_schema().dump(),
            R"x({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)x"
            R"x("chunk_id":{"description":"Stable chunk ID returned in chunk metadata","type":"string"}},)x"
            R"x("required":["chunk_id"],"type":"object"})x");
  EXPECT_EQ(search_request_schema()["required"], Json::array({"query"}));
  EXPECT_EQ(get_document_request_schema()["required"], Json::array({"source_path"}));
}

}  // namespace
}  // namespace quarnel::mcp
